/*
 * Hands every request to macOS's open command, started detached; -R shows the item selected in its
 * folder.
 */
#include "base/process.h"
#include "platform/desktop.h"

namespace korvane {

Status openInFileManager(const std::string& path, bool select) {
  if (select) return startDetached({"open", "-R", path});
  return startDetached({"open", path});
}

Status openUrl(const std::string& url) { return startDetached({"open", url}); }

}  // namespace korvane
