/*
 * Draws bytes from the operating system's random source and turns them into text. The public
 * functions share one helper that covers the platform difference, and both end in toHex.
 */
#include "base/random.h"

#include <fcntl.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/random.h>
#endif

#include <cerrno>
#include <vector>

#include "base/strings.h"

namespace korvane {

namespace {
Status fill(unsigned char* buf, size_t n) {
#if defined(__linux__)
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop resumes
  // at got.
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(buf + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errnoError("getrandom", errno);
    }
    got += static_cast<size_t>(r);
  }
  return {};
#else
  if (::getentropy(buf, n) != 0) return errnoError("getentropy", errno);
  return {};
#endif
}
}  // namespace

Result<std::string> randomHex(size_t nBytes) {
  std::vector<unsigned char> buf(nBytes);
  if (auto s = fill(buf.data(), nBytes); !s.ok()) return s.error();
  return toHex(buf.data(), nBytes);
}

std::string newUuid() {
  unsigned char b[16] = {};
  (void)fill(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  // The top two bits become 10: 0xff turns into 0xbf.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string h = toHex(b, 16);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace korvane
