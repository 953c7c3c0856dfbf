/*
 * Keeps a table of callable methods and dispatches calls to it by name. Registration updates the
 * lookup map and the order lists together; calls only read them. An unknown name or a throwing
 * method comes back as a failed Outcome, so the caller needs no handling of its own for these.
 */
#include "bridge/registry.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "base/strings.h"

namespace korvane::bridge {

void Registry::add(const std::string& service, const std::string& method, Method fn) {
  std::string key = service + "." + method;
  if (methods_.count(key)) {
    std::fprintf(stderr, "korvane: %s is bound twice\n", key.c_str());
    std::abort();
  }
  // This test must precede the next line, whose operator[] creates the entry; afterwards the
  // service would look known and never enter order_.
  if (!methodOrder_.count(service)) order_.push_back(service);
  methodOrder_[service].push_back(method);
  methods_[key] = std::move(fn);
}

void Registry::unavailable(const std::string& service, const std::string& method, std::string sentence) {
  // Going through add lists the method like a bound one and makes a second binding of its name
  // abort.
  add(service, method, [sentence = std::move(sentence)](const json&) { return Outcome::failure(sentence); });
}

std::vector<std::string> Registry::methods(const std::string& service) const {
  auto it = methodOrder_.find(service);
  return it == methodOrder_.end() ? std::vector<std::string>{} : it->second;
}

Outcome Registry::arityError(const std::string& name, size_t want, size_t got) {
  std::string takes = want == 0 ? "no arguments" : want == 1 ? "1 argument" : std::to_string(want) + " arguments";
  return Outcome::failure(name + " takes " + takes + ", not " + std::to_string(got));
}

Outcome Registry::call(const std::string& service, const std::string& method, const json& args) const {
  if (!methodOrder_.count(service))
    return Outcome::failure("there is no service " + goQuote(service) + " (the services are " + join(order_, ", ") + ")");
  auto it = methods_.find(service + "." + method);
  if (it == methods_.end()) return Outcome::failure(service + " has no method " + goQuote(method));
  // Checked before the method runs, because bound wrappers read args by position.
  if (!args.is_array()) return Outcome::failure(service + "." + method + ": the arguments must be a list");
  try {
    return it->second(args);
  } catch (const std::exception& e) {
    return Outcome::failure(service + "." + method + " failed unexpectedly: " + e.what());
  } catch (...) {
    return Outcome::failure(service + "." + method + " failed unexpectedly");
  }
}

}  // namespace korvane::bridge
