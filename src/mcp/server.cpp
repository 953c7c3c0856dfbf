#include "mcp/server.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mcp/catalogue.h"
#include "mcp/rpc.h"

namespace korvane::mcp {

namespace {

const char kInitializeResult[] =
    R"({"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"korvane","version":"0.1.0"}})";

const std::string& toolsListResult() {
  static const std::string text = [] {
    std::string s = "{\"tools\":[";
    const auto& entries = manifestEntries();
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i) s += ',';
      s += entries[i];
    }
    return s + "]}";
  }();
  return text;
}

const char kTooLong[] = "reading standard input: line too long (a request line must fit in 8 MiB)";

class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}
  void line(const std::string& s) {
    buf_ += s;
    buf_ += '\n';
    if (buf_.size() >= 1 << 16) flush();
  }
  // A failed write is dropped: the next line is still read and answered.
  void flush() {
    size_t off = 0;
    while (off < buf_.size()) {
      ssize_t n = ::write(fd_, buf_.data() + off, buf_.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      off += static_cast<size_t>(n);
    }
    buf_.clear();
  }

 private:
  int fd_;
  std::string buf_;
};

}  // namespace

std::optional<std::string> handleLine(std::string_view line) {
  auto req = decodeRequest(line);
  if (!req) return std::nullopt;
  const std::string& m = req->method;
  if (m == "initialize") return resultLine(req->id, kInitializeResult);
  if (m == "ping") return resultLine(req->id, "{}");
  if (m == "tools/list") return resultLine(req->id, toolsListResult());
  if (m == "tools/call") {
    auto outcome = callTool(req->params);
    if (!outcome.result) return errorLine(req->id, outcome.errorCode, outcome.errorMessage);
    return resultLine(req->id, toolResultJson(*outcome.result));
  }
  if (m == "notifications/initialized" || m == "notifications/cancelled") return std::nullopt;
  if (!req->id) return std::nullopt;
  return errorLine(req->id, -32601, "method not found: " + m);
}

Status serve(int inFd, int outFd) {
  loadEmbeddedManifest();
  Output out(outFd);
  std::string buf;
  buf.reserve(kInitialLineBuffer);
  size_t start = 0;  // first unconsumed byte of buf
  std::string chunk(kInitialLineBuffer, '\0');
  auto process = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return;
    // A tool may wait for the user: answers so far go out first.
    if (line.find("\"tools/call\"") != std::string_view::npos) out.flush();
    if (auto resp = handleLine(line)) out.line(*resp);
  };
  while (true) {
    // Complete lines already buffered are answered before the next blocking read.
    size_t nl;
    while ((nl = buf.find('\n', start)) != std::string::npos) {
      if (nl - start + 1 > kMaxLineBuffer) {
        out.flush();
        return Error(kTooLong);
      }
      process(std::string_view(buf).substr(start, nl - start));
      start = nl + 1;
    }
    buf.erase(0, start);
    start = 0;
    if (buf.size() >= kMaxLineBuffer) {
      out.flush();
      return Error(kTooLong);
    }
    out.flush();
    ssize_t n = ::read(inFd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      out.flush();
      return errnoError("reading standard input", errno);
    }
    if (n == 0) break;
    // Only what can still complete a line within the limit is kept.
    buf.append(chunk.data(), static_cast<size_t>(n));
  }
  if (!buf.empty()) process(buf);
  out.flush();
  return {};
}

}  // namespace korvane::mcp
