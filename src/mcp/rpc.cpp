#include "mcp/rpc.h"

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
  return i;
}

}  // namespace

void forEachMember(std::string_view obj, const std::function<bool(const std::string&, std::string_view)>& fn) {
  size_t i = skipWs(obj, 0);
  if (i >= obj.size() || obj[i] != '{') return;
  ++i;
  while (true) {
    i = skipWs(obj, i);
    if (i >= obj.size() || obj[i] == '}') return;
    size_t kEnd = skipString(obj, i);
    std::string key = json::parse(obj.substr(i, kEnd - i)).get<std::string>();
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
    return true;
  });
  return found;
}

std::optional<Request> decodeRequest(std::string_view line) {
  // Validate first: the raw scanner trusts its input.
  json doc = json::parse(line.begin(), line.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  Request r;
  bool ok = true;
  forEachMember(line, [&](const std::string& key, std::string_view raw) {
    if (key == "id") {
      r.id = std::string(raw);
    } else if (key == "params") {
      r.params = std::string(raw);
    } else if (key == "method" || key == "jsonrpc") {
      std::string& dst = key == "method" ? r.method : r.jsonrpc;
      if (raw == "null") dst.clear();
      else if (raw[0] == '"') dst = json::parse(raw).get<std::string>();
      else ok = false;
    }
    return ok;
  });
  if (!ok) return std::nullopt;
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
  appendJsonString(out, message);
  out += "}}";
  return out;
}

}  // namespace korvane::mcp
