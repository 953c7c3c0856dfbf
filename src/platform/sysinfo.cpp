/*
 * Answers from compile-time macros where the build target settles the matter and from system calls
 * elsewhere, falling back to a fixed value when those give nothing usable.
 */
#include "platform/sysinfo.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <ctime>
#include <thread>

namespace korvane {

std::string osName() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

std::string archName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  struct utsname u{};
  return uname(&u) == 0 ? u.machine : "unknown";
#endif
}

std::string hostName() {
  char buf[256] = {};
  // The last byte is held back so that a truncated name still ends in a zero.
  if (gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return "unknown";
  return buf;
}

int cpuCount() {
  unsigned n = std::thread::hardware_concurrency();
  return n ? static_cast<int>(n) : 1;
}

std::string compilerVersion() {
#ifdef KORVANE_COMPILER
  return KORVANE_COMPILER;
#else
  return __VERSION__;
#endif
}

std::string formatRFC3339(time_t t, bool local) {
  struct tm tm{};
  if (local) localtime_r(&t, &tm);
  else gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = local ? tm.tm_gmtoff : 0;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first so that both divisions work on a positive number: -12600 gives
  // '-', 12600 / 3600 = 3 and 1800 / 60 = 30, so "-03:30".
  if (off < 0) off = -off;
  snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + buf;
}

std::string localTimeRFC3339() { return formatRFC3339(time(nullptr), true); }

}  // namespace korvane
