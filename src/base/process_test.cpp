/*
 * Runs real programs such as sh and sleep to check output capture, exit errors, environment,
 * cancellation and deadlines, and tests readLines() and Context on their own. Several tests depend
 * on sizes or timing: data larger than a pipe buffer, which would hang if a side stopped reading,
 * and time limits far below the programs' own sleeps.
 */
#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/paths.h"
#include "support/test_env.h"

namespace korvane {
namespace {

TEST(Process, CollectsMergedOutputInWriteOrderAndExitErrors) {
  ProcessSpec cmd;
  cmd.argv = {"sh", "-c", "echo one >&2; echo two; exit 3"};
  auto r = runProcess(cmd);
  EXPECT_EQ(r.out, "one\ntwo\n");
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.error().text(), "exit status 3");
  EXPECT_EQ(r.status.error().code, 3);
}

TEST(Process, SplitOutputStdinEnvironmentAndFolder) {
  korvane::testing::TempHome home;
  ProcessSpec cmd;
  cmd.argv = {"sh", "-c", "cat; echo \"$KV_A $KV_B\" >&2; pwd"};
  cmd.stdinText = std::string(200000, 'x');  // larger than a pipe buffer
  cmd.mergeStderr = false;
  // The second KV_B replaces the first, so the child sees "two".
  cmd.envOverlay = {"KV_A=first", "KV_B=one", "KV_B=two"};
  cmd.cwd = home.path();
  auto r = runProcess(cmd);
  ASSERT_TRUE(r.status.ok()) << r.status.error().text();
  EXPECT_EQ(r.out, std::string(200000, 'x') + home.path() + "\n");
  EXPECT_EQ(r.err, "first two\n");
}

TEST(Process, StartFailures) {
  ProcessSpec cmd;
  cmd.argv = {"korvane-no-such-program"};
  auto r = runProcess(cmd);
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.error().text(), "exec: \"korvane-no-such-program\": executable file not found in $PATH");
  EXPECT_TRUE(r.status.error().is(ErrKind::NotFound));
  EXPECT_EQ(lookPath("sh").empty(), false);
  EXPECT_EQ(lookPath("korvane-no-such-program"), "");
}

TEST(Process, CancellingKillsTheWholeGroup) {
  korvane::testing::TempHome home;
  std::string pidFile = home.path() + "/child.pid";
  auto ctx = Context::make();
  ProcessSpec cmd;
  // The grandchild writes its pid and would outlive a kill of the shell alone.
  cmd.argv = {"sh", "-c", "sleep 60 & echo $! > " + pidFile + "; wait"};
  cmd.ctx = ctx;
  std::thread canceller([&] {
    // The shell creates the file before echo fills it, so after polling for it (200 tries of 10
    // ms, about 2 s) the thread waits 20 ms more for the number.
    for (int i = 0; i < 200 && !pathExists(pidFile); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ctx->cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = runProcess(cmd);
  canceller.join();
  // If only the shell died, the sleep would keep the output pipe open and runProcess would read on
  // for 60 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.error().text(), "signal: killed");
  pid_t grandchild = std::stoi(*readFile(pidFile));
  // Killed, or at most a zombie awaiting its reaper.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    // In the stat file the state letter follows the command name's closing bracket, so ") Z "
    // means a zombie; an unreadable file is taken to mean the process is gone.
    auto st = readFile("/proc/" + std::to_string(grandchild) + "/stat");
    gone = !st.ok() || st->find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

TEST(Process, DeadlineEndsTheProgram) {
  ProcessSpec cmd;
  cmd.argv = {"sleep", "30"};
  cmd.ctx = Context::make(nullptr, std::chrono::milliseconds(100));
  auto r = runProcess(cmd);
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(cmd.ctx->reason(), ErrKind::Timeout);
}

TEST(ReadLines, SplitsLimitsAndDrains) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::thread writer([&] {
    // At a limit of 64 the 100 z's are too long, so "after" is discarded with the rest. The 300000
    // q's overfill the pipe, and the writer would hang at join if readLines stopped reading.
    std::string data = "a\r\nb\n" + std::string(100, 'z') + "\nafter\n" + std::string(300000, 'q');
    (void)!write(p[1], data.data(), data.size());
    close(p[1]);
  });
  std::vector<std::string> lines;
  auto s = readLines(p[0], 64, [&](std::string_view l) { lines.emplace_back(l); });
  writer.join();
  close(p[0]);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(lines, (std::vector<std::string>{"a\r", "b"}));
}

TEST(Context, ParentCancelsChildAndCallbacksRunOnce) {
  auto parent = Context::make();
  auto child = Context::make(parent);
  int calls = 0;
  child->onCancel([&] { ++calls; });
  parent->cancel();
  EXPECT_TRUE(child->done());
  child->cancel();
  EXPECT_EQ(calls, 1);
  int late = 0;
  // The context is already cancelled, so the callback runs during registration; sleepFor below
  // likewise returns true without the hour's wait.
  child->onCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
  EXPECT_TRUE(child->sleepFor(std::chrono::hours(1)));
}

}  // namespace
}  // namespace korvane
