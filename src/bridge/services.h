// The ten bound services in the order the page is given them, and the shell
// operations of the page (links, clipboard, notifications, showing the window)
// as the service "Shell".
#pragma once

#include <atomic>

#include "app/app.h"
#include "bridge/registry.h"
#include "connectors/connectors.h"
#include "harness/harness_service.h"
#include "platform/window.h"
#include "skills/skills.h"
#include "store/overview.h"
#include "store/sessions.h"
#include "store/settings.h"
#include "tools/ask.h"
#include "tools/ssh.h"
#include "tools/tool_service.h"

namespace korvane::bridge {

// The service objects; App and SSH hold state, the others are plain.
struct Services {
  app::App app;
  Ask ask;
  Tool tool;
  SSH ssh;
  Harness harness;
  Settings settings;
  Connectors connectors;
  Sessions sessions;
  Skills skills;
  Overview overview;
};

// The page's shell operations, carried out by the window context once the
// start-up hook has set it.
class ShellService {
 public:
  void setShell(window::Shell* shell) { shell_.store(shell); }

  // http, https and mailto addresses only.
  Status OpenURL(const std::string& url);
  Result<std::string> ClipboardGetText();
  Status ClipboardSetText(const std::string& text);
  // Whether notifications can be shown; the system asks no permission of its own.
  bool InitializeNotifications();
  bool CheckNotificationAuthorization();
  bool RequestNotificationAuthorization();
  Status SendNotification(const std::string& id, const std::string& title, const std::string& body);
  // Unminimises and shows the window.
  void WindowShow();

 private:
  window::Shell* shell() const { return shell_.load(); }
  std::atomic<window::Shell*> shell_{nullptr};
};

void bindServices(Registry& r, Services& s);
void bindShell(Registry& r, ShellService& shell);

}  // namespace korvane::bridge
