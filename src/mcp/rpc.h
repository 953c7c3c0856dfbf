// JSON-RPC framing for the tool server: request decoding that keeps raw
// member text, and compaction of raw JSON the way it goes on the wire.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::mcp {

// Deeper nesting is refused before any tool sees it: the JSON library copies
// and prints values recursively.
inline constexpr size_t kMaxNesting = 256;

struct Request {
  std::string jsonrpc;
  std::optional<std::string> id;  // raw JSON text; nullopt: a notification
  std::string method;
  std::string params;   // raw JSON text; empty when absent
  bool tooDeep = false;  // nested deeper than kMaxNesting; params must not be read
};

// Decodes one line. Invalid UTF-8 is read as U+FFFD; numbers are kept as text
// whatever their size. nullopt when it is not a JSON object of the request's
// shape (invalid JSON, a batch array, jsonrpc or method not strings).
std::optional<Request> decodeRequest(std::string_view line);

enum class JsonCheck { Valid, Invalid };
// Checks JSON syntax without building anything (numbers of any size, lone
// surrogate escapes accepted); depth is set to the deepest nesting seen.
JsonCheck checkJson(std::string_view text, size_t* depth = nullptr);

// The text of a JSON string token (with its quotes); escapes decoded, a lone
// surrogate read as U+FFFD. The token must be valid.
std::string unquote(std::string_view token);

// Calls fn(key, raw value text) for each member of a valid JSON object, in
// order, until fn returns false.
void forEachMember(std::string_view obj, const std::function<bool(const std::string&, std::string_view)>& fn);
// The raw text of a top-level member (the last one when repeated).
std::optional<std::string> rawMember(std::string_view obj, std::string_view key);

// Raw JSON text without insignificant white space, with <, >, & and
// U+2028/U+2029 inside strings escaped. The input must be valid JSON.
std::string compactJson(std::string_view raw);

// One response line (without its newline): fields in the order jsonrpc, id, result, error.
std::string resultLine(const std::optional<std::string>& id, std::string_view resultJson);
std::string errorLine(const std::optional<std::string>& id, int code, std::string_view message);

}  // namespace korvane::mcp
