/*
 * Opens addresses, files and folders by starting xdg-open detached, after first asking the file
 * manager over D-Bus when a file is to be shown selected.
 */
#include <cstdlib>

#include "base/paths.h"
#include "base/process.h"
#include "platform/desktop.h"

namespace korvane {

Status openInFileManager(const std::string& path, bool select) {
  // Without dbus-send or a session bus the request could not succeed, so the folder is opened
  // directly.
  if (select && !lookPath("dbus-send").empty() && getenv("DBUS_SESSION_BUS_ADDRESS")) {
    // org.freedesktop.FileManager1 selects the file where a file manager offers it.
    ProcessSpec cmd;
    cmd.argv = {"dbus-send", "--session", "--print-reply", "--reply-timeout=2000",
                 "--dest=org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                 "org.freedesktop.FileManager1.ShowItems", "array:string:file://" + path, "string:"};
    // Unlike the detached start, this call waits, so its time is bounded.
    cmd.ctx = Context::make(nullptr, std::chrono::seconds(3));
    if (runProcess(cmd).status.ok()) return {};
  }
  return startDetached({"xdg-open", select ? dirName(path) : path});
}

Status openUrl(const std::string& url) { return startDetached({"xdg-open", url}); }

}  // namespace korvane
