#include <thread>

#include "base/process.h"
#include "platform/desktop.h"

namespace korvane {

namespace {
Status startDetached(std::vector<std::string> argv) {
  ProcessSpec cmd;
  cmd.argv = std::move(argv);
  cmd.captureOutput = false;
  auto p = Process::start(cmd);
  if (!p.ok()) return p.error();
  std::thread([proc = std::shared_ptr<Process>(std::move(*p))] { (void)proc->wait(); }).detach();
  return {};
}
}  // namespace

Status openInFileManager(const std::string& path, bool select) {
  if (select) return startDetached({"open", "-R", path});
  return startDetached({"open", path});
}

Status openUrl(const std::string& url) { return startDetached({"open", url}); }

}  // namespace korvane
