/*
 * Writes JSON text piece by piece and turns parsed JSON back into typed values. Writer calls
 * append to one string; counts_ holds the number of items in each open container and afterKey_
 * marks a key awaiting its value, and together they place commas and line breaks. Keys and strings
 * pass through a UTF-8 check that replaces bad bytes with U+FFFD. Decoders share one optional
 * error, which keeps the first mismatch.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>

namespace korvane {

namespace {

const char kHex[] = "0123456789abcdef";

void appendU(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xf];
  out += kHex[(cp >> 8) & 0xf];
  out += kHex[(cp >> 4) & 0xf];
  out += kHex[cp & 0xf];
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t utf8Len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned c = b(i);
  size_t n = s.size() - i;
  // The bounds test comes first, so a sequence cut off at the end of s is never read past.
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xc0) == 0x80; };
  // Lead bytes 0xc0 and 0xc1 could only begin overlong forms, so they fall through to the final 0.
  if (c >= 0xc2 && c <= 0xdf) return n >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    unsigned c1 = b(i + 1);
    if (c == 0xe0 && c1 < 0xa0) return 0;  // overlong
    if (c == 0xed && c1 > 0x9f) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    unsigned c1 = b(i + 1);
    if (c == 0xf0 && c1 < 0x90) return 0;
    // A second byte above 0x8f would pass U+10FFFF, the last code point.
    if (c == 0xf4 && c1 > 0x8f) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        // JSON does not require these escapes; with them the string cannot form an HTML tag or
        // entity.
        case '<': case '>': case '&': appendU(out, c); break;
        default:
          if (c < 0x20) appendU(out, c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    size_t n = utf8Len(s, i);
    // Only one byte is skipped, so a valid character right after a broken sequence survives: e2 82
    // 41 gives two replacements and then "A".
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 (e2 80 a8 and e2 80 a9) are legal in JSON strings but count as line ends
    // in older JavaScript string literals.
    if (n == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xa8 || static_cast<unsigned char>(s[i + 2]) == 0xa9)) {
      appendU(out, static_cast<unsigned char>(s[i + 2]) == 0xa8 ? 0x2028 : 0x2029);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out += s[i++];
      continue;
    }
    size_t n = utf8Len(s, i);
    if (n == 0) {
      // These are the raw bytes of U+FFFD, not an escape. One bad byte becomes three, so the
      // result can outgrow the reserved size.
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string jsonQuote(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

void JsonWriter::newline() {
  out_ += '\n';
  out_.append(counts_.size() * static_cast<size_t>(indent_), ' ');
}

// Must run before each key or value is written. In {"a":1,"b":2} key a finds count 0 and gets no
// comma, key b finds 1 and gets one; the values only clear afterKey_, as their key was already
// counted. A top-level value has no container and needs no separator.
void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) out_ += ',';
  if (indent_) newline();
}

JsonWriter& JsonWriter::beginObject() {
  beforeValue();
  out_ += '{';
  counts_.push_back(0);
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  // Needs a matching beginObject, since back() on an empty vector is undefined. Popping before
  // newline() puts the brace at the outer indent, and an empty object stays {}.
  int n = counts_.back();
  counts_.pop_back();
  if (indent_ && n > 0) newline();
  out_ += '}';
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  beforeValue();
  out_ += '[';
  counts_.push_back(0);
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  int n = counts_.back();
  counts_.pop_back();
  if (indent_ && n > 0) newline();
  out_ += ']';
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  beforeValue();
  appendJsonString(out_, k);
  out_ += indent_ ? ": " : ":";
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::str(std::string_view s) {
  beforeValue();
  appendJsonString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::num(int64_t n) {
  beforeValue();
  out_ += std::to_string(n);
  return *this;
}

JsonWriter& JsonWriter::num(double d) {
  beforeValue();
  // JSON has no form for NaN or infinity.
  if (!std::isfinite(d)) {
    out_ += "null";
  } else if (d == std::floor(d) && std::fabs(d) < 1e21) {
    // Whole numbers print without fraction or exponent, 3.0 as 3. Below 1e21 that is at most 21
    // digits and a sign, which fits the buffer.
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 0);
    out_.append(buf, r.ptr);
  } else {
    char buf[64];
    // Without a format argument to_chars gives the shortest text that reads back as the same
    // double, so 0.1 stays 0.1.
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    out_.append(buf, r.ptr);
  }
  return *this;
}

JsonWriter& JsonWriter::boolean(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view text) {
  beforeValue();
  // The text goes in unchecked and is not re-indented, so it must already be one JSON value. Empty
  // text becomes null, or a preceding key would be left without a value.
  if (text.empty()) out_ += "null";
  else out_.append(text);
  return *this;
}

JsonWriter& JsonWriter::value(const json& j) {
  switch (j.type()) {
    case json::value_t::null:
    case json::value_t::discarded: return null();
    case json::value_t::boolean: return boolean(j.get<bool>());
    case json::value_t::number_integer: return num(j.get<int64_t>());
    case json::value_t::number_unsigned: {
      // Written here because num() takes int64_t, where a value above INT64_MAX would come out
      // negative.
      beforeValue();
      out_ += std::to_string(j.get<uint64_t>());
      return *this;
    }
    case json::value_t::number_float: return num(j.get<double>());
    case json::value_t::string: return str(j.get_ref<const std::string&>());
    case json::value_t::array:
      beginArray();
      for (const auto& item : j) value(item);
      return endArray();
    case json::value_t::object:
      beginObject();
      for (auto it = j.begin(); it != j.end(); ++it) {  // std::map: byte order
        key(it.key());
        value(it.value());
      }
      return endObject();
    case json::value_t::binary: return null();
  }
  return *this;
}

void encodeValue(JsonWriter& w, const std::string& s) { w.str(s); }
void encodeValue(JsonWriter& w, bool b) { w.boolean(b); }
void encodeValue(JsonWriter& w, const RawJson& r) { w.raw(r.text); }
void encodeValue(JsonWriter& w, const json& j) { w.value(j); }

std::string jsonTypeName(const json& j) {
  switch (j.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "bool";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    // The signed, unsigned and float types share this name.
    default: return "number";
  }
}

void decodeMismatch(std::optional<Error>& err, const json& j, const std::string& path, const char* want) {
  // The first mismatch wins; later ones are dropped.
  if (err) return;
  std::string where = path.empty() ? "value" : "field " + path;
  err = Error("json: cannot unmarshal " + jsonTypeName(j) + " into " + where + " of type " + want);
}

void decodeValue(const json& j, std::string& out, const std::string& path, std::optional<Error>& err) {
  // Null leaves out as it was, so a default set beforehand survives. A wrong type also leaves it
  // unchanged but records the mismatch.
  if (j.is_null()) return;
  if (!j.is_string()) return decodeMismatch(err, j, path, "string");
  out = j.get<std::string>();
}

void decodeValue(const json& j, bool& out, const std::string& path, std::optional<Error>& err) {
  if (j.is_null()) return;
  if (!j.is_boolean()) return decodeMismatch(err, j, path, "bool");
  out = j.get<bool>();
}

void decodeValue(const json& j, int64_t& out, const std::string& path, std::optional<Error>& err) {
  if (j.is_null()) return;
  if (j.is_number_integer()) {
    out = j.get<int64_t>();
    return;
  }
  if (j.is_number_unsigned() && j.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(j.get<uint64_t>());
    return;
  }
  decodeMismatch(err, j, path, "int64");
}

void decodeValue(const json& j, int& out, const std::string& path, std::optional<Error>& err) {
  if (j.is_null()) return;
  // 5.0 is held as a float and so is refused; 3000000000 is refused for passing INT32_MAX,
  // 2147483647.
  if (j.is_number_integer() && j.get<int64_t>() >= INT32_MIN && j.get<int64_t>() <= INT32_MAX) {
    out = static_cast<int>(j.get<int64_t>());
    return;
  }
  decodeMismatch(err, j, path, "int");
}

// Unlike the typed overloads this one does not skip null, which is stored as the text null. dump()
// writes compact text, so the source's spacing is lost.
void decodeValue(const json& j, RawJson& out, const std::string&, std::optional<Error>&) { out.text = j.dump(); }

void decodeValue(const json& j, json& out, const std::string&, std::optional<Error>&) { out = j; }

Result<json> parseJson(std::string_view text) {
  try {
    // Throws on malformed input, including empty text and extra characters after the value; the
    // handler turns that into an Error.
    return json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    std::string msg = e.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " tag.
    if (!msg.empty() && msg[0] == '[') {
      auto close = msg.find("] ");
      if (close != std::string::npos) msg = msg.substr(close + 2);
    }
    return Error("invalid JSON: " + msg);
  }
}

}  // namespace korvane
