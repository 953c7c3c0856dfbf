// JSON-RPC framing for the tool server: request decoding that keeps raw
// member text, and compaction of raw JSON the way it goes on the wire.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::mcp {

struct Request {
  std::string jsonrpc;
  std::optional<std::string> id;  // raw JSON text; nullopt: a notification
  std::string method;
  std::string params;  // raw JSON text; empty when absent
};

// Decodes one line. nullopt when it is not a JSON object of the request's shape
// (invalid JSON, a batch array, jsonrpc or method not strings).
std::optional<Request> decodeRequest(std::string_view line);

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
