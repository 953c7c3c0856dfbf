// 100 sequential `true` commands on one open session: Korvane's SSH service
// against the OpenSSH client multiplexed over one master connection.
// Needs root (it starts sshd and the test user); see bench/README.md.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/memory_keychain.h"
#include "support/sshd_fixture.h"
#include "support/test_env.h"
#include "tools/approval.h"
#include "tools/ssh.h"

// POSIX leaves this declaration to the program. Children receive it, so they see variables set in
// this process.
extern char** environ;

using Clock = std::chrono::steady_clock;
using korvane::testing::SshServer;

namespace {

// Runs a command to its end and returns its exit status, or -1 when it could not start or was
// ended by a signal. Input and output go to /dev/null, while stderr stays open so that its
// messages reach the terminal.
int spawnWait(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The spawn call takes non-const pointers. They point into args, which outlives the call.
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns the error number itself, and after a failure there is no child to wait
  // for.
  if (rc != 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 100;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  std::string why;
  auto srv = SshServer::start(false, &why);
  if (!srv) {
    std::fprintf(stderr, "bench/ssh: %s\n", why.c_str());
    return 2;
  }
  korvane::testing::TempHome home;
  korvane::testing::MemoryKeychain keychain;
  srv->installClient(home);
  // Set before the reset below, so that the variable is already there when the approval is taken
  // from the environment.
  setenv("KORVANE_APPROVED", "1", 1);
  korvane::resetApprovalFromEnvironment();

  std::string port = std::to_string(srv->port());
  std::string target = std::string(SshServer::kUser) + "@127.0.0.1";
  std::string control = home.path() + "/cm";
  // Shared by the master and each later command: the same ControlPath is what lets them meet. "-F
  // /dev/null" keeps personal settings out, and BatchMode makes ssh fail where it would otherwise
  // ask.
  std::vector<std::string> common = {"ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o",
                                     "UserKnownHostsFile=" + home.home() + "/.ssh/known_hosts", "-o",
                                     "StrictHostKeyChecking=yes", "-o", "ControlPath=" + control, "-p", port};
  auto sshArgs = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = common;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  // Runs `true` once to prove that the connection works. ControlPersist=yes keeps the master in
  // the background afterwards, and later commands travel over it without logging in again.
  if (spawnWait(sshArgs({"-o", "ControlMaster=yes", "-o", "ControlPersist=yes", "-i",
                         home.home() + "/.ssh/id_ed25519", target, "true"})) != 0) {
    std::fprintf(stderr, "bench/ssh: could not start the OpenSSH master connection\n");
    return 1;
  }

  korvane::SSH ssh;
  // Connecting happens once, outside the timed loops, as the master connection does.
  auto id = ssh.Connect("127.0.0.1", srv->port(), SshServer::kUser, "");
  if (!id.ok()) {
    std::fprintf(stderr, "bench/ssh: %s\n", id.error().text().c_str());
    return 1;
  }

  std::vector<double> korvaneMs, opensshMs;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      auto out = ssh.RunRemote(*id, "true", "");
      // `true` prints nothing, so any output counts as a failure too.
      if (!out.ok() || !out->empty()) {
        std::fprintf(stderr, "bench/ssh: korvane run failed: %s\n", out.ok() ? out->c_str() : out.error().text().c_str());
        return 1;
      }
    }
    korvaneMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());

    t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      // ControlMaster=no uses the existing socket without becoming a master. Each command still
      // starts an ssh process, and that cost is part of the figure.
      if (spawnWait(sshArgs({"-o", "ControlMaster=no", target, "true"})) != 0) {
        std::fprintf(stderr, "bench/ssh: multiplexed ssh failed\n");
        return 1;
      }
    }
    opensshMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  // With ControlPersist=yes the master would not leave when idle, so it is told to exit.
  spawnWait(sshArgs({"-q", "-O", "exit", target}));

  // Both are totals for n commands, hence k / n below: 250 ms for 100 commands is 2.50 ms each. A
  // ratio under 1 means that Korvane was faster.
  double k = median(korvaneMs), o = median(opensshMs);
  std::printf("%d sequential `true` commands, median of %d rounds\n", n, rounds);
  std::printf("korvane SSH.RunRemote      %8.1f ms total  %6.2f ms/command\n", k, k / n);
  std::printf("ssh -o ControlMaster mux   %8.1f ms total  %6.2f ms/command\n", o, o / n);
  std::printf("ratio korvane/openssh      %8.2f\n", k / o);
  return 0;
}
