/*
 * Reads and writes JSON-RPC lines while keeping ids and params as the raw text that was sent, so
 * no number is rounded on the way through. decodeRequest repairs the UTF-8, has checkJson prove
 * the syntax, and only then walks the members with forEachMember. The skip functions, unquote and
 * compactJson rely on that proof and do little checking of their own, whereas the scan functions
 * accept arbitrary text and report errors. Nothing is shared between calls, and views handed out
 * point into the caller's text.
 */
#include "mcp/rpc.h"

#include <algorithm>
#include <functional>

#include "base/json.h"

namespace korvane::mcp {

namespace {

bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipWs(std::string_view s, size_t i) {
  while (i < s.size() && isWs(s[i])) ++i;
  return i;
}

// End of the string starting at s[i] == '"' (index after the closing quote).
size_t skipString(std::string_view s, size_t i) {
  ++i;
  while (i < s.size()) {
    // Steps over the escaped character as well, so the quote in \" does not end the string. Should
    // this pass the end, the final return brings the index back to s.size().
    if (s[i] == '\\') i += 2;
    else if (s[i] == '"') return i + 1;
    else ++i;
  }
  return s.size();
}

// End of the value starting at s[i]; the text is known to be valid JSON.
size_t skipValue(std::string_view s, size_t i) {
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // One counter serves both kinds of bracket because valid JSON has them matched. Strings are
    // skipped whole so that brackets inside them are not counted: in {"a":"}"} the first } is
    // text, and the value ends at index 9.
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = skipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return s.size();
  }
  while (i < s.size() && !isWs(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  // A number or literal ends at white space, a comma, a closing bracket or the end of the text.
  return i;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Index after the string token at s[i] == '"', or npos when it is malformed.
size_t scanString(std::string_view s, size_t i) {
  ++i;
  while (i < s.size()) {
    // Unsigned, because where char is signed the bytes of a non-ASCII character would be negative
    // and fail the control character test below.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return std::string_view::npos;
    if (c != '\\') {
      ++i;
      continue;
    }
    if (++i >= s.size()) return std::string_view::npos;
    char e = s[i];
    if (e == 'u') {
      // i is at the u here, so i + 4 is the last hex digit and must still lie inside the text.
      // Surrogates are not paired up at this point; unquote deals with them.
      if (i + 4 >= s.size()) return std::string_view::npos;
      for (size_t k = 1; k <= 4; ++k)
        if (!isHex(s[i + k])) return std::string_view::npos;
      i += 5;
    } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
      ++i;
    } else {
      return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

// Index after the number at s[i], or npos when it is malformed.
size_t scanNumber(std::string_view s, size_t i) {
  auto digits = [&] {
    size_t from = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    return i > from;
  };
  if (s[i] == '-') ++i;
  if (i >= s.size()) return std::string_view::npos;
  // A leading zero stands alone. For "01" this returns the index of the 1, and checkJson then
  // fails because it expects a comma, a closing bracket or the end there.
  if (s[i] == '0') ++i;
  else if (!digits()) return std::string_view::npos;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return std::string_view::npos;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return std::string_view::npos;
  }
  return i;
}

// Needs four hex digits at s[i], which scanString has already checked. Setting bit 0x20 turns A-F
// into a-f, so "00E9" gives 233.
unsigned hexValue(std::string_view s, size_t i) {
  unsigned v = 0;
  for (size_t k = 0; k < 4; ++k) {
    char c = s[i + k];
    v = v * 16 + static_cast<unsigned>(isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// Writes one to four bytes by the size of cp: 0xe9 becomes c3 a9. It does not look for surrogates,
// so unquote replaces lone ones first.
void appendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

}  // namespace

// Two states drive the loop: a value is expected, or one has just ended. Keys and their colons are
// consumed together with the { or comma before them, so the loop top sees only values, commas and
// closing brackets. For {"a":[1]} the depth is 2, for a bare number 0; on failure it is the
// deepest level reached before the error.
JsonCheck checkJson(std::string_view s, size_t* depthOut) {
  // Iterative, so that nesting costs memory in `open`, never stack.
  std::string open;  // the kinds of the open containers, '{' or '['
  size_t deepest = 0;
  size_t i = 0;
  auto fail = [&] {
    if (depthOut) *depthOut = deepest;
    return JsonCheck::Invalid;
  };
  bool wantValue = true;  // else: after a value
  while (true) {
    i = skipWs(s, i);
    if (wantValue) {
      if (i >= s.size()) return fail();
      char c = s[i];
      if (c == '{' || c == '[') {
        open += c;
        deepest = std::max(deepest, open.size());
        i = skipWs(s, i + 1);
        // Empty containers are accepted only here, right after the opening bracket. In [1,] the ]
        // arrives while a value is expected, and is refused.
        if (i < s.size() && s[i] == (c == '{' ? '}' : ']')) {
          open.pop_back();
          ++i;
          wantValue = false;
          continue;
        }
        if (c == '{') {
          if (i >= s.size() || s[i] != '"' || (i = scanString(s, i)) == std::string_view::npos) return fail();
          i = skipWs(s, i);
          if (i >= s.size() || s[i] != ':') return fail();
          ++i;
        }
        // wantValue is still true: the next turn reads the first element, or the value belonging
        // to the key just read.
        continue;
      }
      size_t end;
      if (c == '"') end = scanString(s, i);
      else if (c == '-' || isDigit(c)) end = scanNumber(s, i);
      else if (s.substr(i, 4) == "true" || s.substr(i, 4) == "null") end = i + 4;
      else if (s.substr(i, 5) == "false") end = i + 5;
      else end = std::string_view::npos;
      if (end == std::string_view::npos) return fail();
      i = end;
      wantValue = false;
      continue;
    }
    if (open.empty()) {
      // After the outermost value only white space may follow, so two values on one line are
      // invalid.
      if (i != s.size()) return fail();
      if (depthOut) *depthOut = deepest;
      return JsonCheck::Valid;
    }
    if (i >= s.size()) return fail();
    char close = open.back() == '{' ? '}' : ']';
    if (s[i] == close) {
      // wantValue stays false, since the container just closed is itself a finished value of the
      // one around it.
      open.pop_back();
      ++i;
      continue;
    }
    if (s[i] != ',') return fail();
    i = skipWs(s, i + 1);
    if (open.back() == '{') {
      if (i >= s.size() || s[i] != '"' || (i = scanString(s, i)) == std::string_view::npos) return fail();
      i = skipWs(s, i);
      if (i >= s.size() || s[i] != ':') return fail();
      ++i;
    }
    wantValue = true;
  }
}

std::string unquote(std::string_view tok) {
  std::string out;
  size_t i = 1, end = tok.size() - 1;  // inside the quotes
  while (i < end) {
    char c = tok[i];
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    char e = tok[i + 1];
    i += 2;
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        unsigned cp = hexValue(tok, i);
        i += 4;
        if (cp >= 0xd800 && cp <= 0xdbff && i + 6 <= end && tok[i] == '\\' && tok[i + 1] == 'u') {
          unsigned lo = hexValue(tok, i + 2);
          if (lo >= 0xdc00 && lo <= 0xdfff) {
            cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
            i += 6;
          }
        }
        if (cp >= 0xd800 && cp <= 0xdfff) cp = 0xfffd;  // a lone surrogate
        appendUtf8(out, cp);
        break;
      }
      default: out += e;  // " \ /
    }
  }
  return out;
}

// Text that is empty or not an object gives no calls at all, so rawMember then finds nothing. Keys
// arrive decoded, which lets an escaped spelling match its plain name; values stay raw and are
// views into obj, so a callback that keeps one must copy it.
void forEachMember(std::string_view obj, const std::function<bool(const std::string&, std::string_view)>& fn) {
  size_t i = skipWs(obj, 0);
  if (i >= obj.size() || obj[i] != '{') return;
  ++i;
  while (true) {
    i = skipWs(obj, i);
    if (i >= obj.size() || obj[i] == '}') return;
    size_t kEnd = skipString(obj, i);
    std::string key = unquote(obj.substr(i, kEnd - i));
    // The inner skipWs stops at the colon, the + 1 passes it, and the outer one finds the value.
    i = skipWs(obj, skipWs(obj, kEnd) + 1);  // past ':'
    size_t vEnd = skipValue(obj, i);
    if (!fn(key, obj.substr(i, vEnd - i))) return;
    i = skipWs(obj, vEnd);
    if (i < obj.size() && obj[i] == ',') ++i;
  }
}

std::optional<std::string> rawMember(std::string_view obj, std::string_view key) {
  std::optional<std::string> found;
  forEachMember(obj, [&](const std::string& k, std::string_view v) {
    if (k == key) found = std::string(v);  // a later duplicate wins
    // Going on to the end is what lets the last duplicate win.
    return true;
  });
  return found;
}

std::optional<Request> decodeRequest(std::string_view raw) {
  // A client that cut a character in half still gets an answer.
  const std::string fixed = toValidUtf8(raw);
  std::string_view line = fixed;
  // Validate first: the raw scanner trusts its input.
  size_t depth = 0;
  if (checkJson(line, &depth) != JsonCheck::Valid) return std::nullopt;
  // Valid text holds a value, so start is within the line.
  size_t start = skipWs(line, 0);
  if (line[start] != '{') return std::nullopt;
  Request r;
  r.tooDeep = depth > kMaxNesting;
  bool ok = true;
  forEachMember(line, [&](const std::string& key, std::string_view raw) {
    if (key == "id") {
      // An explicit null is kept as the text "null" and so differs from a missing id, which marks
      // a notification.
      r.id = std::string(raw);
    } else if (key == "params") {
      r.params = std::string(raw);
    } else if (key == "method" || key == "jsonrpc") {
      std::string& dst = key == "method" ? r.method : r.jsonrpc;
      // null counts as an empty string and also wipes the value of an earlier duplicate. Other
      // types that are not strings reject the whole line.
      if (raw == "null") dst.clear();
      else if (raw[0] == '"') dst = unquote(raw);
      else ok = false;
    }
    return ok;
  });
  if (!ok) return std::nullopt;
  // The id and method are kept, so the server can still answer with an error under the right id.
  if (r.tooDeep) r.params.clear();
  return r;
}

std::string compactJson(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  size_t i = 0;
  while (i < raw.size()) {
    char c = raw[i];
    if (isWs(c)) {
      ++i;
      continue;
    }
    if (c != '"') {
      out += c;
      ++i;
      continue;
    }
    size_t end = skipString(raw, i);
    for (size_t k = i; k < end; ++k) {
      unsigned char b = static_cast<unsigned char>(raw[k]);
      if (b == '\\') {
        out += raw[k];
        out += raw[k + 1];
        ++k;
      } else if (b == '<') out += "\\u003c";
      else if (b == '>') out += "\\u003e";
      else if (b == '&') out += "\\u0026";
      else if (b == 0xe2 && k + 2 < end && static_cast<unsigned char>(raw[k + 1]) == 0x80 &&
               (static_cast<unsigned char>(raw[k + 2]) == 0xa8 || static_cast<unsigned char>(raw[k + 2]) == 0xa9)) {
        out += static_cast<unsigned char>(raw[k + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
        k += 2;
      } else out += raw[k];
    }
    i = end;
  }
  return out;
}

// The id goes back exactly as it was sent, so 1.0 does not turn into 1. resultJson is pasted in
// unescaped: it must be valid JSON without line breaks, because a line is one message.
std::string resultLine(const std::optional<std::string>& id, std::string_view resultJson) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
  out += id ? *id : "null";
  out += ",\"result\":";
  out += resultJson;
  out += '}';
  return out;
}

std::string errorLine(const std::optional<std::string>& id, int code, std::string_view message) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
  out += id ? *id : "null";
  out += ",\"error\":{\"code\":";
  out += std::to_string(code);
  out += ",\"message\":";
  // Unlike a result, the message is plain text and may repeat names sent by the client, so it has
  // to be quoted and escaped.
  appendJsonString(out, message);
  out += "}}";
  return out;
}

}  // namespace korvane::mcp
