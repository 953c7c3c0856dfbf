// How fast Harness.Run relays a harness's output: a stand-in harness `cat`s
// a file through Harness.Run to an event sink, beside `cat` of the same file
// read through a plain pipe. See bench/README.md.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/paths.h"
#include "base/process.h"
#include "harness/runner.h"
#include "mcp/catalogue.h"
#include "support/memory_keychain.h"
#include "support/stand_ins.h"
#include "support/test_env.h"
#include "tools/events.h"

using Clock = std::chrono::steady_clock;

namespace {

struct Workload {
  const char* name;
  size_t lines;
  size_t lineBytes;  // with its newline
};

void writeWorkload(const std::string& path, const Workload& w) {
  std::string line;
  // Letters fill the line to one byte short of lineBytes and the newline completes it: 200 gives
  // 199 letters and '\n'.
  for (size_t i = 0; line.size() + 1 < w.lineBytes; ++i) line += static_cast<char>('a' + i % 26);
  line += '\n';
  std::ofstream out(path, std::ios::binary);
  for (size_t i = 0; i < w.lines; ++i) out.write(line.data(), static_cast<std::streamsize>(line.size()));
}

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// cat file | us: read everything, count the lines.
double pipeRound(const std::string& file, size_t wantLines) {
  // The clock starts before the process does and stops after the wait, so start-up and exit are
  // part of the time, as they are in relayRound.
  auto start = Clock::now();
  korvane::ProcessSpec cmd;
  cmd.argv = {"cat", file};
  auto p = korvane::Process::start(cmd);
  if (!p.ok()) {
    std::fprintf(stderr, "bench/relay: %s\n", p.error().text().c_str());
    std::exit(1);
  }
  static char buf[65536];
  size_t lines = 0;
  while (true) {
    ssize_t n = ::read((*p)->outFd(), buf, sizeof buf);
    // Zero is the end of the output and a negative value a failed read. Both end the loop, and the
    // line count below shows whether anything was lost.
    if (n <= 0) break;
    // Each search covers only what is left of the n bytes read. After a newline in the last byte
    // the remaining length is 0, memchr finds nothing and the loop ends.
    for (char* at = buf; (at = static_cast<char*>(std::memchr(at, '\n', buf + n - at))); ++at) ++lines;
  }
  (void)(*p)->wait();
  double s = seconds(start);
  if (lines != wantLines) std::fprintf(stderr, "bench/relay: pipe saw %zu lines, not %zu\n", lines, wantLines);
  return s;
}

// Raised by the sink that main installs and reset by relayRound. They are atomic so that the
// counts hold whichever thread runs the sink.
std::atomic<size_t> gEvents{0}, gBytes{0};

// Expects one event for each line by the time runHarness returns. A different count or a failed
// run is reported on stderr, but the time is still returned and enters the median.
double relayRound(size_t wantLines) {
  gEvents = 0;
  gBytes = 0;
  auto start = Clock::now();
  auto r = korvane::harness::runHarness("claude-code", "go", "", "bench");
  double s = seconds(start);
  if (!r.ok()) std::fprintf(stderr, "bench/relay: %s\n", r.status.error().text().c_str());
  if (gEvents != wantLines) std::fprintf(stderr, "bench/relay: %zu events, not %zu\n", gEvents.load(), wantLines);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  korvane::testing::TempHome home;
  korvane::testing::MemoryKeychain keys;
  korvane::testing::StandIns bin(home.path() + "/bin");
  korvane::mcp::loadEmbeddedManifest();
  korvane::tools::setEventSink([](const std::string&, const korvane::json& args) {
    ++gEvents;
    // get_ref reads the string in place; a copy of each 1 MiB line would add to the time being
    // measured.
    gBytes += args[0].get_ref<const std::string&>().size();
  });

  const Workload workloads[] = {
      {"1,000,000 lines of 200 bytes", 1000000, 200},
      {"100 lines of 1 MiB", 100, 1 << 20},
  };
  std::printf("| workload | cat through a pipe | Harness.Run to an event sink | ratio |\n|---|---|---|---|\n");
  for (const auto& w : workloads) {
    std::string file = home.path() + "/output.jsonl";
    writeWorkload(file, w);
    // exec replaces the shell with cat, so no shell stays between the file and the relay.
    bin.put("claude", "exec cat '" + file + "'\n");
    std::vector<double> pipe, relay;
    // The two measurements alternate, so a slow change in the machine's load touches both.
    for (int i = 0; i < rounds; ++i) {
      pipe.push_back(pipeRound(file, w.lines));
      relay.push_back(relayRound(w.lines));
    }
    // Turns median times into rates: 1,000,000 lines in 0.5 s is 2,000,000 lines/s. A ratio of 1
    // means that the relay keeps up with the plain pipe, 0.5 that it runs at half the speed.
    double p = static_cast<double>(w.lines) / median(pipe), r = static_cast<double>(w.lines) / median(relay);
    std::printf("| %s | %.0f lines/s (%.0f ms) | %.0f lines/s (%.0f ms) | %.2f |\n", w.name, p, median(pipe) * 1000,
                r, median(relay) * 1000, r / p);
    std::fflush(stdout);
    (void)korvane::removeAll(file);
  }
  return 0;
}
