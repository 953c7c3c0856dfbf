// macOS: the WKWebView window is planned; until then Korvane serves the page
// to the system browser, which works the same way.
#include "platform/window.h"
#include "platform/window_headless.h"

namespace korvane::window {

bool canOpenWindow(std::string* why) {
  if (why) *why = "the macOS window is not built yet";
  return false;
}

Status run(const Options&, const std::string&, const std::function<void(Shell&)>&) {
  return Error("the macOS window is not built yet: start korvane --browser");
}

Status runWithoutWindow(const std::function<void(Shell&)>& startup, const std::function<void()>& announce) {
  return runHeadless(startup, announce);
}

}  // namespace korvane::window
