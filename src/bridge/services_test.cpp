/*
 * Checks how the services are wired into the registry and which addresses may reach the system's
 * opener. The first test binds everything into an empty Registry, compares names and methods, then
 * calls through it while no window context has been set. The second test calls ShellService
 * directly, with its own xdg-open script first on the search path, and reads back what that script
 * logged.
 */
#include "bridge/services.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/paths.h"
#include "base/strings.h"
#include "support/test_env.h"

namespace korvane::bridge {
namespace {

TEST(Services, TheTenAreBoundInOrderWithEveryMethod) {
  Services s;
  ShellService shell;
  Registry r;
  bindServices(r, s);
  bindShell(r, shell);
  // Vector equality compares order too. Shell comes last because bindShell runs after
  // bindServices.
  EXPECT_EQ(r.services(), (std::vector<std::string>{"App", "Ask", "Tool", "SSH", "Harness", "Settings", "Connectors",
                                                    "Sessions", "Skills", "Overview", "Shell"}));
  // The map sorts the services by name, which doesn't matter here, but each method list is
  // compared in binding order. A method that is added, renamed or moved must be changed here as
  // well.
  const std::map<std::string, std::vector<std::string>> want = {
      {"App", {"Version", "ChangeCwd", "CloneRepo", "WorkspacesDir", "ShellPath", "ChooseDirectory", "ChooseKeyFile",
               "LogError", "ShowErrorLog", "Update", "Restart"}},
      {"Ask", {"Answer", "Pending"}},
      {"Tool", {"GetSystemInfo", "GetCwd", "AskQuestion", "ApproveNextTurn", "Cancel", "SetRunSecret",
                "ClearRunSecrets", "ShellAccess", "ShellStatus"}},
      {"SSH", {"Connect", "RunRemote", "Disconnect"}},
      {"Harness", {"Run", "Check", "Models", "ResolveSecret"}},
      {"Settings", {"Get", "Set", "GetAllowedServers", "AllowServer", "RemoveServer", "SetAPIKey", "GetAPIKey",
                    "HasAPIKey", "DeleteAPIKey"}},
      {"Connectors", {"CheckAll", "CheckAuth", "Connect", "Install"}},
      {"Sessions", {"List", "Get", "Save", "Delete"}},
      {"Skills", {"List", "Catalog", "Read"}},
      {"Overview", {"GenerateOverview", "Get"}},
      {"Shell", {"OpenURL", "ClipboardGetText", "ClipboardSetText", "InitializeNotifications",
                 "CheckNotificationAuthorization", "RequestNotificationAuthorization", "SendNotification",
                 "WindowShow"}},
  };
  for (const auto& [service, methods] : want) EXPECT_EQ(r.methods(service), methods) << service;

  // Restarting before the window exists starts nothing (the update tests cover the rest).
  EXPECT_EQ(r.call("App", "Restart", json::array()).error, "the window is not ready yet; try again in a moment");
  // Before the window exists, its operations say so instead of failing silently.
  Outcome clip = r.call("Shell", "ClipboardGetText", json::array());
  EXPECT_EQ(clip.error, "the window is not ready yet; try again in a moment");
  // A bool result has no room for an error, so without a window the answer is a plain false.
  EXPECT_EQ(r.call("Shell", "CheckNotificationAuthorization", json::array()).result, "false");
}

// An address in an answer is the agent's text: only web and mail addresses
// reach the system's opener.
TEST(Services, OpenURLHandsOnlyWebAndMailAddressesToTheOpener) {
  korvane::testing::TempHome home;
  std::string log = home.path() + "/opened";
  // Each argument gets its own line, so an address split in two or an added option would show up
  // as an extra line. The script appends because several openers write to the same log.
  home.write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >>" + log + "\n", 0755);
  std::string oldPath = std::getenv("PATH");
  ::setenv("PATH", (home.home() + "/bin:" + oldPath).c_str(), 1);

  ShellService shell;
  struct Case {
    const char* url;
    bool opens;
  };
  // Covers an upper-case scheme, which is accepted, schemes that lead to files or other programs,
  // text an opener could read as an option, a bare path and the empty string.
  const Case cases[] = {
      {"https://example.com/docs?q=1", true},
      {"HTTP://example.com", true},
      {"mailto:ops@example.com", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"vscode://file/etc/passwd", false},
      {"--help", false},
      {"/usr/bin/xterm", false},
      {"", false},
  };
  // Holds only the accepted addresses, so a refused one that reached the opener would make the log
  // differ.
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Status s = shell.OpenURL(c.url);
    EXPECT_EQ(s.ok(), c.opens);
    if (c.opens) expected.push_back(c.url);
    else EXPECT_EQ(s.error().text(), "only http, https and mailto addresses can be opened, not " + goQuote(c.url));
  }
  // The openers run detached, in any order; give them a moment.
  std::sort(expected.begin(), expected.end());
  // Sorts the log like the expected list, since the openers may finish in any order. A log that
  // doesn't exist yet reads as empty text.
  auto opened = [&] {
    auto lines = split(trim(readFile(log).valueOr("")), '\n');
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  // Polls for at most 100 times 20 ms, about two seconds, and stops as soon as the log matches.
  for (int i = 0; i < 100 && opened() != expected; ++i) ::usleep(20000);
  EXPECT_EQ(opened(), expected);
  ::setenv("PATH", oldPath.c_str(), 1);
}

}  // namespace
}  // namespace korvane::bridge
