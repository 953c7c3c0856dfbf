// JSON: nlohmann::json parses; JsonWriter produces the stored and wire formats
// byte for byte (declared field order, sorted map keys, HTML-safe escapes,
// null for absent lists and maps, raw JSON passed through untouched).
//
// A record is described once by a function `template <class V> void fields(V& v, R& r)`
// calling v("key", r.member) per field in declared order; encode() and decode()
// both walk it.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace korvane {

using json = nlohmann::json;

// Text that is already JSON and is written as it stands (a request id "1.0").
struct RawJson {
  std::string text;
  bool empty() const { return text.empty(); }
};

// Appends s as a JSON string: <, >, & as \u003c \u003e \u0026, U+2028/U+2029
// escaped, invalid UTF-8 as U+FFFD.
void appendJsonString(std::string& out, std::string_view s);
std::string jsonQuote(std::string_view s);
// s with every byte that isn't part of valid UTF-8 replaced by U+FFFD.
std::string toValidUtf8(std::string_view s);

class JsonWriter {
 public:
  explicit JsonWriter(int indent = 0) : indent_(indent) {}

  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view k);
  JsonWriter& str(std::string_view s);
  JsonWriter& num(int64_t n);
  JsonWriter& num(double d);
  JsonWriter& boolean(bool b);
  JsonWriter& null();
  JsonWriter& raw(std::string_view text);  // written verbatim; "null" when empty
  JsonWriter& value(const json& j);        // object keys in ascending byte order

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  void newline();
  std::string out_;
  int indent_;
  // Per open container: number of items written so far.
  std::vector<int> counts_;
  bool afterKey_ = false;
};

// Parses text, giving nlohmann's own message on failure.
Result<json> parseJson(std::string_view text);

// --- record encoding -------------------------------------------------------

template <class T, class = void>
struct IsRecord : std::false_type {};

class EncodeVisitor;
class DecodeVisitor;

template <class T>
struct IsRecord<T, std::void_t<decltype(fields(std::declval<EncodeVisitor&>(), std::declval<T&>()))>>
    : std::true_type {};

void encodeValue(JsonWriter& w, const std::string& s);
void encodeValue(JsonWriter& w, bool b);
void encodeValue(JsonWriter& w, const RawJson& r);
void encodeValue(JsonWriter& w, const json& j);
template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
void encodeValue(JsonWriter& w, T n) {
  w.num(static_cast<int64_t>(n));
}
template <class T>
void encodeValue(JsonWriter& w, const std::vector<T>& list);
template <class T>
void encodeValue(JsonWriter& w, const std::map<std::string, T>& m);
template <class T>
void encodeValue(JsonWriter& w, const std::optional<T>& o);
template <class T, std::enable_if_t<IsRecord<T>::value, int> = 0>
void encodeValue(JsonWriter& w, const T& rec);

class EncodeVisitor {
 public:
  explicit EncodeVisitor(JsonWriter& w) : w_(w) {}
  template <class T>
  void operator()(const char* k, const T& v) {
    w_.key(k);
    encodeValue(w_, v);
  }
  // A field left out when empty (Go's omitempty).
  template <class T>
  void omitEmpty(const char* k, const T& v) {
    if (!v.empty()) (*this)(k, v);
  }

 private:
  JsonWriter& w_;
};

template <class T>
void encodeValue(JsonWriter& w, const std::vector<T>& list) {
  w.beginArray();
  for (const auto& item : list) encodeValue(w, item);
  w.endArray();
}
template <class T>
void encodeValue(JsonWriter& w, const std::map<std::string, T>& m) {
  w.beginObject();
  for (const auto& [k, v] : m) {
    w.key(k);
    encodeValue(w, v);
  }
  w.endObject();
}
template <class T>
void encodeValue(JsonWriter& w, const std::optional<T>& o) {
  if (o) encodeValue(w, *o);
  else w.null();
}
template <class T, std::enable_if_t<IsRecord<T>::value, int>>
void encodeValue(JsonWriter& w, const T& rec) {
  w.beginObject();
  EncodeVisitor v(w);
  fields(v, const_cast<T&>(rec));
  w.endObject();
}

// Encodes any supported value; indent 2 for files, 0 for the wire.
template <class T>
std::string encode(const T& value, int indent = 0) {
  JsonWriter w(indent);
  encodeValue(w, value);
  return w.take();
}

// --- record decoding -------------------------------------------------------
// Go-like: unknown keys ignored, missing keys keep their zero value, null leaves
// a field as it is, a value of the wrong type keeps the zero value and the first
// such mismatch is reported after the rest has been filled in.

class DecodeVisitor {
 public:
  DecodeVisitor(const json& obj, std::string path, std::optional<Error>& firstError)
      : obj_(obj), path_(std::move(path)), err_(firstError) {}
  template <class T>
  void operator()(const char* k, T& out);
  template <class T>
  void omitEmpty(const char* k, T& out) {
    (*this)(k, out);
  }

 private:
  const json& obj_;
  std::string path_;
  std::optional<Error>& err_;
};

std::string jsonTypeName(const json& j);
void decodeMismatch(std::optional<Error>& err, const json& j, const std::string& path, const char* want);

void decodeValue(const json& j, std::string& out, const std::string& path, std::optional<Error>& err);
void decodeValue(const json& j, bool& out, const std::string& path, std::optional<Error>& err);
void decodeValue(const json& j, int64_t& out, const std::string& path, std::optional<Error>& err);
void decodeValue(const json& j, int& out, const std::string& path, std::optional<Error>& err);
void decodeValue(const json& j, RawJson& out, const std::string& path, std::optional<Error>& err);
void decodeValue(const json& j, json& out, const std::string& path, std::optional<Error>& err);

template <class T>
void decodeValue(const json& j, std::vector<T>& out, const std::string& path, std::optional<Error>& err) {
  if (j.is_null()) return;
  if (!j.is_array()) return decodeMismatch(err, j, path, "array");
  out.clear();
  for (const auto& item : j) {
    T v{};
    decodeValue(item, v, path, err);
    out.push_back(std::move(v));
  }
}
template <class T>
void decodeValue(const json& j, std::map<std::string, T>& out, const std::string& path, std::optional<Error>& err) {
  if (j.is_null()) return;
  if (!j.is_object()) return decodeMismatch(err, j, path, "object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    T v{};
    decodeValue(it.value(), v, path + "." + it.key(), err);
    out[it.key()] = std::move(v);
  }
}
template <class T>
void decodeValue(const json& j, std::optional<T>& out, const std::string& path, std::optional<Error>& err) {
  if (j.is_null()) {
    out.reset();
    return;
  }
  T v{};
  decodeValue(j, v, path, err);
  out = std::move(v);
}
template <class T, std::enable_if_t<IsRecord<T>::value, int> = 0>
void decodeValue(const json& j, T& out, const std::string& path, std::optional<Error>& err) {
  if (j.is_null()) return;
  if (!j.is_object()) return decodeMismatch(err, j, path, "object");
  DecodeVisitor v(j, path, err);
  fields(v, out);
}

template <class T>
void DecodeVisitor::operator()(const char* k, T& out) {
  auto it = obj_.find(k);
  if (it == obj_.end()) return;
  decodeValue(*it, out, path_.empty() ? std::string(k) : path_ + "." + k, err_);
}

// Parses text and decodes it into out (which should start as the zero value).
// Syntax errors leave out untouched; type mismatches fill what fits.
template <class T>
Status decode(std::string_view text, T& out) {
  auto j = parseJson(text);
  if (!j.ok()) return j.error();
  std::optional<Error> err;
  decodeValue(*j, out, "", err);
  if (err) return *err;
  return {};
}


}  // namespace korvane
