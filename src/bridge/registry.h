// The bound services: each method registered once by service and method name,
// with the decoding of its JSON arguments and the encoding of its result.
//
// Results: records in their declared key order; a (value, error) method gives
// the value or fails with the error's text; an error-only method gives null.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace korvane::bridge {

// What a call gives back: the result as JSON text, or the error's text.
struct Outcome {
  bool ok = true;
  std::string result = "null";
  std::string error;
  static Outcome value(std::string json) { return {true, std::move(json), {}}; }
  static Outcome failure(std::string text) { return {false, "null", std::move(text)}; }
};

namespace detail {

template <class T>
struct ResultTraits {  // a plain value
  static Outcome outcome(const T& v) { return Outcome::value(encode(v)); }
};
template <>
struct ResultTraits<Status> {
  static Outcome outcome(const Status& s) { return s.ok() ? Outcome::value("null") : Outcome::failure(s.error().text()); }
};
template <class T>
struct ResultTraits<Result<T>> {
  static Outcome outcome(const Result<T>& r) {
    return r.ok() ? Outcome::value(encode(r.value())) : Outcome::failure(r.error().text());
  }
};
template <class T>
struct ResultTraits<WithError<T>> {
  static Outcome outcome(const WithError<T>& r) {
    return r.ok() ? Outcome::value(encode(r.value)) : Outcome::failure(r.status.error().text());
  }
};

// Decodes one argument; "" when it fits, else why not.
template <class T>
std::string decodeArg(const json& j, T& out) {
  std::optional<Error> err;
  decodeValue(j, out, "", err);
  return err ? err->text() : std::string();
}

}  // namespace detail

class Registry {
 public:
  using Method = std::function<Outcome(const json& args)>;

  // Registers a method that decodes its own arguments (args is a JSON array).
  // A second registration of the same name is a programming error: it aborts.
  void add(const std::string& service, const std::string& method, Method fn);

  template <class S, class R, class... A>
  void bind(const std::string& service, const std::string& method, S& obj, R (S::*fn)(A...)) {
    add(service, method, wrap<R, A...>(service + "." + method, [&obj, fn](auto&&... a) { return (obj.*fn)(a...); }));
  }
  template <class S, class R, class... A>
  void bind(const std::string& service, const std::string& method, S& obj, R (S::*fn)(A...) const) {
    add(service, method, wrap<R, A...>(service + "." + method, [&obj, fn](auto&&... a) { return (obj.*fn)(a...); }));
  }
  // A method that exists for the page but is not available yet: every call
  // fails with the given sentence, whatever its arguments.
  void unavailable(const std::string& service, const std::string& method, std::string sentence);

  // Runs a method; unknown names and wrongly shaped arguments fail with a
  // sentence that names them. Exceptions from the method become failures.
  Outcome call(const std::string& service, const std::string& method, const json& args) const;

  std::vector<std::string> services() const { return order_; }  // in binding order
  std::vector<std::string> methods(const std::string& service) const;  // in binding order

 private:
  template <class R, class... A, class F>
  static Method wrap(std::string name, F call) {
    return [name = std::move(name), call](const json& args) -> Outcome {
      constexpr size_t n = sizeof...(A);
      if (args.size() != n) return arityError(name, n, args.size());
      std::tuple<std::remove_cvref_t<A>...> values;
      std::string why;
      size_t bad = 0;
      [&]<size_t... I>(std::index_sequence<I...>) {
        ((why.empty() ? (why = detail::decodeArg(args[I], std::get<I>(values)), bad = I + 1) : 0), ...);
      }(std::index_sequence_for<A...>{});
      if (!why.empty()) return Outcome::failure(name + ": argument " + std::to_string(bad) + ": " + why);
      if constexpr (std::is_void_v<R>) {
        std::apply(call, values);
        return Outcome::value("null");
      } else {
        return detail::ResultTraits<std::remove_cvref_t<R>>::outcome(std::apply(call, values));
      }
    };
  }
  static Outcome arityError(const std::string& name, size_t want, size_t got);

  std::vector<std::string> order_;
  std::map<std::string, std::vector<std::string>> methodOrder_;
  std::map<std::string, Method> methods_;  // "Service.Method"
};

}  // namespace korvane::bridge
