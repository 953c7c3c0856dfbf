/*
 * Publishes the application's services to the page by filling a registry with pairs of service and
 * method names, each tied to an object and one of its member functions. Two entry points do this:
 * one for the services held in Services, one for the desktop window's functions. The window
 * functions look the window up on every call, so they can be bound before it exists; until then
 * they report an error, return false or do nothing.
 */
#include "bridge/services.h"

#include "app/update.h"
#include "base/strings.h"
#include "platform/desktop.h"

namespace korvane::bridge {

namespace {

// The agent-program methods of Harness arrive with the harness runner; each
// is bound as soon as the class has it, and until then says so.
template <class H>
void bindHarness(Registry& r, H& h) {
  // Builds the text the page gets for a missing method, for example "Harness.Run is not built yet:
  // ...".
  auto notYet = [](const char* m) {
    return std::string("Harness.") + m +
           " is not built yet: choose the \"openrouter\" provider in Settings to chat meanwhile";
  };
  // The test works only because H is a template parameter: the branch not taken is never
  // instantiated, so naming a member the class lacks is no error. In a plain function the same
  // line would not compile.
  if constexpr (requires { &H::Run; }) r.bind("Harness", "Run", h, &H::Run);
  else r.unavailable("Harness", "Run", notYet("Run"));
  if constexpr (requires { &H::Check; }) r.bind("Harness", "Check", h, &H::Check);
  else r.unavailable("Harness", "Check", notYet("Check"));
  if constexpr (requires { &H::Models; }) r.bind("Harness", "Models", h, &H::Models);
  else r.unavailable("Harness", "Models", notYet("Models"));
  // Bound without a test, so the class must have this method for the file to build.
  r.bind("Harness", "ResolveSecret", h, &H::ResolveSecret);
}

}  // namespace

// The quoted names are what the page sends in "service" and "method", so renaming one breaks its
// callers even if the C++ method keeps its name. Calls act on the objects inside s, which
// therefore has to outlive every call.
void bindServices(Registry& r, Services& s) {
  using app::App;
  r.bind("App", "Version", s.app, &App::Version);
  r.bind("App", "ChangeCwd", s.app, &App::ChangeCwd);
  r.bind("App", "CloneRepo", s.app, &App::CloneRepo);
  r.bind("App", "WorkspacesDir", s.app, &App::WorkspacesDir);
  r.bind("App", "ShellPath", s.app, &App::ShellPath);
  r.bind("App", "ChooseDirectory", s.app, &App::ChooseDirectory);
  r.bind("App", "ChooseKeyFile", s.app, &App::ChooseKeyFile);
  r.bind("App", "LogError", s.app, &App::LogError);
  r.bind("App", "ShowErrorLog", s.app, &App::ShowErrorLog);
  // Update and Restart appear under "App" to the page but run on the shared updater, not on s.app.
  r.bind("App", "Update", app::updater(), &app::Updater::Update);
  r.bind("App", "Restart", app::updater(), &app::Updater::Restart);

  // Answer is what completes a waiting Tool.AskQuestion call, picked out by the question's id.
  // Without this binding the page could show questions but never end them.
  r.bind("Ask", "Answer", s.ask, &Ask::Answer);
  r.bind("Ask", "Pending", s.ask, &Ask::Pending);

  r.bind("Tool", "GetSystemInfo", s.tool, &Tool::GetSystemInfo);
  r.bind("Tool", "GetCwd", s.tool, &Tool::GetCwd);
  r.bind("Tool", "AskQuestion", s.tool, &Tool::AskQuestion);
  r.bind("Tool", "ApproveNextTurn", s.tool, &Tool::ApproveNextTurn);
  r.bind("Tool", "Cancel", s.tool, &Tool::Cancel);
  r.bind("Tool", "SetRunSecret", s.tool, &Tool::SetRunSecret);
  r.bind("Tool", "ClearRunSecrets", s.tool, &Tool::ClearRunSecrets);
  r.bind("Tool", "ShellAccess", s.tool, &Tool::ShellAccess);
  r.bind("Tool", "ShellStatus", s.tool, &Tool::ShellStatus);

  r.bind("SSH", "Connect", s.ssh, &SSH::Connect);
  r.bind("SSH", "RunRemote", s.ssh, &SSH::RunRemote);
  r.bind("SSH", "Disconnect", s.ssh, &SSH::Disconnect);

  // Goes through the template so that methods the class lacks still get an entry with an
  // explanation.
  bindHarness(r, s.harness);

  r.bind("Settings", "Get", s.settings, &Settings::Get);
  r.bind("Settings", "Set", s.settings, &Settings::Set);
  r.bind("Settings", "GetAllowedServers", s.settings, &Settings::GetAllowedServers);
  r.bind("Settings", "AllowServer", s.settings, &Settings::AllowServer);
  r.bind("Settings", "RemoveServer", s.settings, &Settings::RemoveServer);
  r.bind("Settings", "SetAPIKey", s.settings, &Settings::SetAPIKey);
  r.bind("Settings", "GetAPIKey", s.settings, &Settings::GetAPIKey);
  r.bind("Settings", "HasAPIKey", s.settings, &Settings::HasAPIKey);
  r.bind("Settings", "DeleteAPIKey", s.settings, &Settings::DeleteAPIKey);

  r.bind("Connectors", "CheckAll", s.connectors, &Connectors::CheckAll);
  r.bind("Connectors", "CheckAuth", s.connectors, &Connectors::CheckAuth);
  r.bind("Connectors", "Connect", s.connectors, &Connectors::Connect);
  r.bind("Connectors", "Install", s.connectors, &Connectors::Install);

  r.bind("Sessions", "List", s.sessions, &Sessions::List);
  r.bind("Sessions", "Get", s.sessions, &Sessions::Get);
  r.bind("Sessions", "Save", s.sessions, &Sessions::Save);
  r.bind("Sessions", "Delete", s.sessions, &Sessions::Delete);

  r.bind("Skills", "List", s.skills, &Skills::List);
  r.bind("Skills", "Catalog", s.skills, &Skills::Catalog);
  r.bind("Skills", "Read", s.skills, &Skills::Read);

  r.bind("Overview", "GenerateOverview", s.overview, &Overview::GenerateOverview);
  r.bind("Overview", "Get", s.overview, &Overview::Get);
}

namespace {
// The shared answer of the methods that can return an error while there is no window.
constexpr const char* kNoShell = "the window is not ready yet; try again in a moment";
}  // namespace

// Anything but the system browser verdict is refused before the opener is called, so a new kind of
// link target stays blocked until it is allowed here. The error quotes the address it turned down.
Status ShellService::OpenURL(const std::string& url) {
  // A link in an answer is the agent's text: only web and mail addresses may
  // reach the system's opener, never a file or another program's scheme.
  // As a link out of the window would go: the system browser, or nowhere.
  if (window::linkTarget(url, "", true) != window::LinkTarget::SystemBrowser)
    return Error("only http, https and mailto addresses can be opened, not " + goQuote(url));
  return openUrl(url);
}

// The window is looked up anew each time, so a call that comes too early fails and the same call
// succeeds later. Naming the Result type gives both arms of the conditional one type.
Result<std::string> ShellService::ClipboardGetText() {
  auto* s = shell();
  return s ? s->clipboardText() : Result<std::string>(Error(kNoShell));
}

Status ShellService::ClipboardSetText(const std::string& text) {
  auto* s = shell();
  return s ? s->setClipboardText(text) : Status(Error(kNoShell));
}

// Sets nothing up; it reports whether notifications can be shown right now.
bool ShellService::InitializeNotifications() { return CheckNotificationAuthorization(); }

// False means either no window yet or no notification support; the page cannot tell which.
bool ShellService::CheckNotificationAuthorization() {
  auto* s = shell();
  return s && s->notificationsAvailable();
}

// Prompts nobody: the answer is the present state, so asking again helps only once that state has
// changed.
bool ShellService::RequestNotificationAuthorization() { return CheckNotificationAuthorization(); }

// Unlike the three checks above, a missing window is reported here as an error with a reason.
Status ShellService::SendNotification(const std::string& id, const std::string& title, const std::string& body) {
  auto* s = shell();
  return s ? s->notify(id, title, body) : Status(Error(kNoShell));
}

// Without a window this does nothing, and the page is not told.
void ShellService::WindowShow() {
  if (auto* s = shell()) s->show();
}

// Kept apart from bindServices, so a registry can be filled without any ShellService, as the
// deadlock test does.
void bindShell(Registry& r, ShellService& shell) {
  r.bind("Shell", "OpenURL", shell, &ShellService::OpenURL);
  r.bind("Shell", "ClipboardGetText", shell, &ShellService::ClipboardGetText);
  r.bind("Shell", "ClipboardSetText", shell, &ShellService::ClipboardSetText);
  r.bind("Shell", "InitializeNotifications", shell, &ShellService::InitializeNotifications);
  r.bind("Shell", "CheckNotificationAuthorization", shell, &ShellService::CheckNotificationAuthorization);
  r.bind("Shell", "RequestNotificationAuthorization", shell, &ShellService::RequestNotificationAuthorization);
  r.bind("Shell", "SendNotification", shell, &ShellService::SendNotification);
  r.bind("Shell", "WindowShow", shell, &ShellService::WindowShow);
}

}  // namespace korvane::bridge
