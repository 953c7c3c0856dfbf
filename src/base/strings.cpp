/*
 * Text helpers that keep no state between calls. They work byte by byte and classify ASCII only,
 * so a byte of 0x80 or above is neither white space nor a word character. Text results are new
 * strings, except that base64Decode fills the caller's string and reports success separately.
 */
#include "base/strings.h"

#include <cstdint>

namespace korvane {

namespace {
bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool isWord(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && isSpace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && isSpace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// substr cuts the length to what s has, so a prefix longer than s simply compares unequal.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view x) {
  // The size test comes first because the subtraction would wrap around for a suffix longer than
  // s.
  return s.size() >= x.size() && s.substr(s.size() - x.size()) == x;
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  // An empty pattern matches at every position without moving pos, which would loop forever.
  if (from.empty()) return s;
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t f = s.find(from, pos);
    if (f == std::string::npos) break;
    out.append(s, pos, f - pos);
    out.append(to);
    // The search goes on behind the match in the source, so inserted text is not scanned again:
    // "a" to "aa" turns "aba" into "aabaa".
    pos = f + from.size();
  }
  out.append(s, pos, std::string::npos);
  return out;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    // n separators give n + 1 parts, empty ones included: "a,,b" gives "a", "" and "b", and an
    // empty s gives one empty part.
    out.emplace_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string goQuote(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        // Other control bytes become two hex digits, 0x1b as \x1b. Bytes from 0x80 up pass
        // unchanged, which keeps UTF-8 text intact.
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string toHex(const unsigned char* data, size_t n) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += hex[data[i] >> 4];
    out += hex[data[i] & 0xf];
  }
  return out;
}

std::string base64Encode(std::string_view data) {
  std::string out;
  size_t i = 0;
  // Without the step through unsigned char, a byte of 0x80 or above could be sign-extended and
  // overwrite its neighbours in v.
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  // Three bytes form 24 bits, read as four 6-bit digits: "Man" is 0x4d616e and gives "TWFu".
  // Adding to i, rather than subtracting from size(), avoids wrap-around on short input.
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One byte left over fills two digits, so "M" gives "TQ=="; two left over fill three, so "Ma"
  // gives "TWE=".
  if (i + 1 == data.size()) {
    uint32_t v = b(i) << 16;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

bool base64Decode(std::string_view text, std::string& out) {
  if (text.size() % 4 != 0) return false;
  // A wrong length leaves out untouched; a bad character found later leaves the groups decoded so
  // far in it.
  out.clear();
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Padding counts only in the last two places of the final group. Elsewhere '=' reaches val
      // and is rejected.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else {
        // A digit after padding, as in "TQ=a", is an error.
        if (pad) return false;
        v[k] = val(c);
        if (v[k] < 0) return false;
      }
    }
    uint32_t n = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                 (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    out += static_cast<char>((n >> 16) & 0xff);
    // Each '=' drops one byte: "TQ==" gives n = 0x4d0000, of which only "M" is written.
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return true;
}

bool containsWord(std::string_view s, std::string_view word) {
  if (word.empty()) return false;
  size_t pos = 0;
  while ((pos = s.find(word, pos)) != std::string_view::npos) {
    bool leftOk = pos == 0 || !isWord(static_cast<unsigned char>(s[pos - 1]));
    size_t end = pos + word.size();
    bool rightOk = end == s.size() || !isWord(static_cast<unsigned char>(s[end]));
    if (leftOk && rightOk) return true;
    // One byte on, not a whole word, because matches can overlap: "a a" in "xa a a" fails at 1 and
    // fits at 3.
    ++pos;
  }
  return false;
}

}  // namespace korvane
