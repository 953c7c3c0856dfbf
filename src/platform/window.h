// The desktop shell around the page: one window with a web view on Linux
// (GTK 3 + WebKitGTK 4.1, loaded on first use), or no window at all, when the
// page opens in the system browser instead. Either way the services get a
// Shell: pickers, clipboard, notifications, and bringing the window back.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace korvane::window {

struct Options {
  std::string title = "Korvane";
  int width = 1024, height = 768;
  int minWidth = 900, minHeight = 600;
  // Shown before the page paints.
  int red = 27, green = 38, blue = 54;
  double alpha = 1;
};

// What the services may ask of the desktop (the window context).
class Shell {
 public:
  virtual ~Shell() = default;
  // True when a window shows the page (false in browser mode).
  virtual bool hasWindow() const = 0;
  // The chosen folder or file, or "" when the user cancels.
  virtual Result<std::string> chooseFolder(const std::string& title, const std::string& startDir) = 0;
  virtual Result<std::string> chooseFile(const std::string& title, const std::string& startDir) = 0;
  virtual Result<std::string> clipboardText() = 0;
  virtual Status setClipboardText(const std::string& text) = 0;
  // True when a notification service can be reached.
  virtual bool notificationsAvailable() = 0;
  virtual Status notify(const std::string& id, const std::string& title, const std::string& body) = 0;
  // Called whenever the user responds to one of our notifications.
  virtual void onNotificationResponse(std::function<void()> fn) = 0;
  // Unminimises and shows the window (nothing without one).
  virtual void show() = 0;
  // Ends run() / runWithoutWindow().
  virtual void quit() = 0;
};

// Whether a window can be opened here (a display, and the toolkit loads).
// why says what is missing when not.
bool canOpenWindow(std::string* why = nullptr);

// Opens the window on url and runs until it closes, Ctrl+C or SIGTERM.
// startup runs once, before the page loads.
Status run(const Options& opts, const std::string& url, const std::function<void(Shell&)>& startup);

// No window: startup runs, then announce (print the address, open a browser),
// then this waits for Ctrl+C or SIGTERM (or Shell::quit). Pickers and the
// clipboard still work while a display is available.
Status runWithoutWindow(const std::function<void(Shell&)>& startup, const std::function<void()>& announce);

// Where a navigation of the window's page goes: our own pages (and about:,
// blob:, data:) stay in the window; web and mail addresses go to the system
// browser; anything else (file:, other programs' schemes) goes nowhere.
// A new-window request never stays.
enum class LinkTarget { Window, SystemBrowser, Nowhere };
LinkTarget linkTarget(const std::string& uri, const std::string& origin, bool newWindow);

// The sentence of a picker without a display.
inline constexpr const char* kNoDisplayPicker =
    "no display to show a file dialog on: type the path instead";

}  // namespace korvane::window
