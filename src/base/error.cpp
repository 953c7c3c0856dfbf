/*
 * Builds errors and searches their cause chains: wrap() gives the outer error kind Other and code
 * 0, so the original kind is found only through is().
 */
#include "base/error.h"

#include <cstring>

namespace korvane {

bool Error::is(ErrKind k) const {
  for (const Error* e = this; e; e = e->cause.get())
    if (e->kind == k) return true;
  return false;
}

Error Error::wrap(std::string prefix, const Error& cause, std::string suffix) {
  Error e(prefix + cause.message + suffix, ErrKind::Other, 0);
  e.cause = std::make_shared<const Error>(cause);
  return e;
}

Error errnoError(const std::string& what, int err) {
  std::string msg = what.empty() ? std::string(std::strerror(err)) : what + ": " + std::strerror(err);
  // ENOENT alone gets its own kind; other errno values are told apart by code.
  return Error(std::move(msg), err == ENOENT ? ErrKind::NotFound : ErrKind::Other, err);
}

}  // namespace korvane
