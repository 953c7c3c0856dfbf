// Scripted local model servers for the agent programs, so that a real
// `claude` or `opencode` runs fully offline: the Anthropic Messages API and an
// OpenAI-compatible chat-completions API, both streaming server-sent events
// the way the real services do. A script decides each reply from the request.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

namespace httplib {
class Server;
}

namespace korvane::testing {

// One reply of the model: optional reasoning, then either text or one tool call.
struct ModelTurn {
  std::string thinking;
  std::string text;
  std::string tool;  // a tool call when not empty
  std::string toolId;
  json input = json::object();
};

class ScriptedModel {
 public:
  enum class Api { AnthropicMessages, OpenAIChat };
  using Script = std::function<ModelTurn(const json& request)>;

  // Listens on 127.0.0.1 at a free port until destroyed.
  ScriptedModel(Api api, Script script);
  ~ScriptedModel();
  ScriptedModel(const ScriptedModel&) = delete;
  ScriptedModel& operator=(const ScriptedModel&) = delete;

  std::string baseUrl() const;  // "http://127.0.0.1:PORT"
  // Every model request body, in arrival order.
  std::vector<json> requests();
  // "METHOD /path" of every request that was not a model request.
  std::vector<std::string> strayRequests();

 private:
  Api api_;
  Script script_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<json> requests_;
  std::vector<std::string> stray_;
};

// Helpers for scripts.
// Anthropic: the tool_result blocks of the last message, as {tool_use_id: text}.
std::vector<std::pair<std::string, std::string>> anthropicToolResults(const json& request);
// The tool names a request offers (both APIs).
std::vector<std::string> offeredTools(const json& request);
// The text of a message's content, whether a string or a list of parts.
std::string contentText(const json& content);
// All text of a request's messages, joined (to see what history it carries).
std::string conversationText(const json& request);

}  // namespace korvane::testing
