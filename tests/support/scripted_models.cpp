/*
 * Runs a loopback HTTP server that plays a language model: each POST to the model path is parsed,
 * recorded, handed to the script, and the returned turn is rendered as a complete event stream for
 * the chosen API. The server answers on its own threads, so the recorded requests and stray paths
 * are shared with the test under one mutex and handed out as copies. The free functions at the end
 * pick tool results, tool names and text out of request bodies, for scripts and tests to decide or
 * check on.
 */
#include "support/scripted_models.h"

#include <httplib.h>

#include <atomic>
#include <stdexcept>

namespace korvane::testing {

namespace {

// Shared by both stream builders and all servers in the process, so no two replies carry the same
// number; atomic because handlers can run at the same time.
std::atomic<int> gMessageSeq{0};

// The blank line is what ends an event. dump() without an indent escapes newlines inside strings,
// so the payload stays on its single data line.
std::string sse(const std::string& event, const json& data) {
  return "event: " + event + "\ndata: " + data.dump() + "\n\n";
}

// The Messages API stream: message_start, content blocks, message_delta, message_stop.
std::string anthropicStream(const json& req, const ModelTurn& t) {
  std::string id = "msg_" + std::to_string(++gMessageSeq);
  json usage = {{"input_tokens", 12}, {"output_tokens", 1}};
  std::string out = sse("message_start", {{"type", "message_start"},
                                          {"message",
                                           {{"id", id},
                                            {"type", "message"},
                                            {"role", "assistant"},
                                            {"model", req.value("model", "claude")},
                                            {"content", json::array()},
                                            {"stop_reason", nullptr},
                                            {"stop_sequence", nullptr},
                                            {"usage", usage}}}});
  // Position of the content block in the message. block() raises it only after the stop event, so
  // start, deltas and stop of one block agree; a turn with thinking, text and a tool gets 0, 1 and
  // 2.
  int index = 0;
  auto block = [&](const json& start, const std::vector<json>& deltas) {
    out += sse("content_block_start", {{"type", "content_block_start"}, {"index", index}, {"content_block", start}});
    for (const auto& d : deltas)
      out += sse("content_block_delta", {{"type", "content_block_delta"}, {"index", index}, {"delta", d}});
    out += sse("content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
    ++index;
  };
  if (!t.thinking.empty())
    block({{"type", "thinking"}, {"thinking", ""}, {"signature", ""}},
          {{{"type", "thinking_delta"}, {"thinking", t.thinking}},
           {{"type", "signature_delta"}, {"signature", "c2NyaXB0ZWQ="}}});
  if (!t.tool.empty()) {
    if (!t.text.empty()) block({{"type", "text"}, {"text", ""}}, {{{"type", "text_delta"}, {"text", t.text}}});
    // The block starts with an empty input object, and the real arguments follow as a string of
    // JSON text, which the client joins and parses once the block stops.
    block({{"type", "tool_use"}, {"id", t.toolId}, {"name", t.tool}, {"input", json::object()}},
          {{{"type", "input_json_delta"}, {"partial_json", t.input.dump()}}});
  } else {
    // Streamed in two pieces, as a model does.
    std::string a = t.text.substr(0, t.text.size() / 2), b = t.text.substr(t.text.size() / 2);
    // The cut is at half the byte count, so "abcde" goes out as "ab" and "cde". An empty text
    // still yields one block, with two empty deltas.
    block({{"type", "text"}, {"text", ""}},
          {{{"type", "text_delta"}, {"text", a}}, {{"type", "text_delta"}, {"text", b}}});
  }
  // The stop reason must match the blocks sent: "tool_use" tells the client to run the tool and
  // come back with its result, "end_turn" that the reply is final.
  out += sse("message_delta", {{"type", "message_delta"},
                               {"delta", {{"stop_reason", t.tool.empty() ? "end_turn" : "tool_use"},
                                          {"stop_sequence", nullptr}}},
                               {"usage", {{"output_tokens", 9}}}});
  out += sse("message_stop", {{"type", "message_stop"}});
  return out;
}

// Chat-completion chunks, ending with a usage chunk and [DONE].
std::string openaiStream(const json& req, const ModelTurn& t) {
  std::string id = "chatcmpl-" + std::to_string(++gMessageSeq);
  std::string model = req.value("model", "model");
  std::string out;
  // finish is null on every chunk but the last one of the choice, which has an empty delta and
  // names the reason.
  auto chunk = [&](const json& delta, const json& finish) {
    json c = {{"id", id}, {"object", "chat.completion.chunk"}, {"created", 1760000000}, {"model", model},
              {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
    out += "data: " + c.dump() + "\n\n";
  };
  chunk({{"role", "assistant"}, {"content", ""}}, nullptr);
  if (!t.thinking.empty()) chunk({{"reasoning_content", t.thinking}}, nullptr);
  if (!t.tool.empty()) {
    if (!t.text.empty()) chunk({{"content", t.text}}, nullptr);
    // The call is split in two: this chunk brings id and name with empty arguments, the next only
    // the arguments. The shared index 0 is what ties them together.
    chunk({{"tool_calls", json::array({{{"index", 0},
                                        {"id", t.toolId},
                                        {"type", "function"},
                                        {"function", {{"name", t.tool}, {"arguments", ""}}}}})}},
          nullptr);
    chunk({{"tool_calls", json::array({{{"index", 0}, {"function", {{"arguments", t.input.dump()}}}}})}}, nullptr);
    chunk(json::object(), "tool_calls");
  } else {
    std::string a = t.text.substr(0, t.text.size() / 2), b = t.text.substr(t.text.size() / 2);
    chunk({{"content", a}}, nullptr);
    chunk({{"content", b}}, nullptr);
    chunk(json::object(), "stop");
  }
  // The token counts come after the finish chunk with an empty choices list, so a client must not
  // expect choices[0] here.
  json usage = {{"id", id}, {"object", "chat.completion.chunk"}, {"created", 1760000000}, {"model", model},
                {"choices", json::array()},
                {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 9}, {"total_tokens", 21}}}};
  out += "data: " + usage.dump() + "\n\ndata: [DONE]\n\n";
  return out;
}

}  // namespace

ScriptedModel::ScriptedModel(Api api, Script script)
    : api_(api), script_(std::move(script)), server_(std::make_unique<httplib::Server>()) {
  auto model = [this](const httplib::Request& req, httplib::Response& res) {
    // With exceptions turned off, bad JSON gives a discarded value instead of a throw. It is still
    // recorded, then fails the is_object test and is answered with 400.
    json body = json::parse(req.body, nullptr, false);
    {
      // The lock ends before the script runs, so a script may call requests() without deadlock and
      // finds the current request already in the list.
      std::lock_guard<std::mutex> lk(mu_);
      requests_.push_back(body);
    }
    if (!body.is_object()) {
      res.status = 400;
      res.set_content(R"({"error":{"type":"invalid_request_error","message":"body is not JSON"}})", "application/json");
      return;
    }
    ModelTurn turn = script_(body);
    res.set_content(api_ == Api::AnthropicMessages ? anthropicStream(body, turn) : openaiStream(body, turn),
                    "text/event-stream");
  };
  server_->Post(api_ == Api::AnthropicMessages ? "/v1/messages" : "/v1/chat/completions", model);
  server_->set_error_handler([this](const httplib::Request& req, httplib::Response& res) {
    // The handler also runs for other error statuses, such as the 400 above; only 404, a path or
    // method without a route, counts as stray.
    if (res.status != 404) return;
    std::lock_guard<std::mutex> lk(mu_);
    stray_.push_back(req.method + " " + req.path);
  });
  // Binding happens here and not in the thread, so the port is known, and a failure can throw,
  // before the constructor returns. listen_after_bind() then blocks, hence the thread.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("scripted model: cannot listen on 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

// stop() makes the listening call return. The join has to finish before the members go away,
// because handlers use the script, the mutex and both lists.
ScriptedModel::~ScriptedModel() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string ScriptedModel::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<json> ScriptedModel::requests() {
  std::lock_guard<std::mutex> lk(mu_);
  return requests_;
}

std::vector<std::string> ScriptedModel::strayRequests() {
  std::lock_guard<std::mutex> lk(mu_);
  return stray_;
}

// A plain string comes back unchanged, while each text part gets a newline, and nested content is
// followed recursively: parts "a" and a tool result holding part "b" give "a\nb\n". Parts with
// neither field add nothing.
std::string contentText(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array())
    for (const auto& c : content) {
      if (c.is_object() && c.contains("text") && c["text"].is_string()) out += c["text"].get<std::string>() + "\n";
      else if (c.is_object() && c.contains("content")) out += contentText(c["content"]);
    }
  return out;
}

std::vector<std::pair<std::string, std::string>> anthropicToolResults(const json& request) {
  std::vector<std::pair<std::string, std::string>> out;
  // value() returns a copy, and binding it to a const reference keeps that copy alive to the end
  // of the function, so the reference to its last element stays valid.
  const json& msgs = request.value("messages", json::array());
  if (msgs.empty()) return out;
  const json& last = msgs.back();
  if (!last.contains("content") || !last["content"].is_array()) return out;
  for (const auto& c : last["content"])
    if (c.value("type", "") == "tool_result") out.emplace_back(c.value("tool_use_id", ""), contentText(c["content"]));
  return out;
}

std::vector<std::string> offeredTools(const json& request) {
  std::vector<std::string> out;
  for (const auto& t : request.value("tools", json::array())) {
    // Chat completions nest the name under "function", while the Messages API has it at the top
    // level of the tool.
    if (t.contains("function")) out.push_back(t["function"].value("name", ""));
    else out.push_back(t.value("name", ""));
  }
  return out;
}

// String contents are joined with nothing between them, so messages "a" and "b" read "ab"; search
// the result for fragments instead of splitting it into messages.
std::string conversationText(const json& request) {
  std::string out;
  for (const auto& m : request.value("messages", json::array()))
    if (m.contains("content")) out += contentText(m["content"]);
  return out;
}

}  // namespace korvane::testing
