/*
 * Appends timestamped error entries to a log file, first passing the text through a registered
 * scrubber and then masking a key read from the keychain. Until the setters run, the version is
 * blank and the registered scrubber is skipped. File errors end a write quietly, with nothing
 * reported to the caller.
 */
#include "errlog/errlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "base/paths.h"
#include "base/strings.h"
#include "platform/desktop.h"
#include "platform/keychain.h"
#include "platform/sysinfo.h"

namespace korvane::errlog {

namespace {

std::mutex gMu;  // serialises appends within the process
std::mutex gCfgMu;
std::string gVersion;
std::function<std::string(const std::string&)> gScrubSecrets;

constexpr off_t kRotateAbove = 1048576;

std::string scrubKey(std::string msg) {
  auto key = keychain().get("Korvane", "openrouter-api-key");
  if (!key.ok()) return msg;
  std::string k = decodeStored(*key);
  // Replacing a key of under 4 characters would mangle ordinary text.
  if (k.size() < 4) return msg;
  return replaceAll(std::move(msg), k, "[openrouter key]");
}

}  // namespace

void setVersion(const std::string& version) {
  std::lock_guard<std::mutex> lk(gCfgMu);
  gVersion = version;
}

void setSecretScrubber(std::function<std::string(const std::string&)> scrub) {
  std::lock_guard<std::mutex> lk(gCfgMu);
  gScrubSecrets = std::move(scrub);
}

std::string path() { return dataFile("error.log"); }

void write(const std::string& source, const std::string& message) {
  std::string msg = trim(message);
  std::function<std::string(const std::string&)> scrub;
  std::string version;
  {
    // Copied out so the callback runs without gCfgMu held and may itself call the setters.
    std::lock_guard<std::mutex> lk(gCfgMu);
    scrub = gScrubSecrets;
    version = gVersion;
  }
  if (scrub) msg = scrub(msg);
  msg = scrubKey(std::move(msg));
  // Indents continuation lines, so "a\nb" becomes "a\n    b" and only entry starts sit at column
  // one.
  msg = replaceAll(std::move(msg), "\n", "\n    ");

  std::string line = localTimeRFC3339() + " v" + version + " " + osName() + "/" + archName() + " [" + source + "] " +
                     msg + "\n";

  std::lock_guard<std::mutex> lk(gMu);
  std::string p = path();
  if (!mkdirAll(dirName(p), 0700).ok()) return;
  struct stat st{};
  // Rename replaces an earlier ".1", so one old log is kept; a file of exactly 1048576 bytes
  // stays.
  if (::stat(p.c_str(), &st) == 0 && st.st_size > kRotateAbove) (void)::rename(p.c_str(), (p + ".1").c_str());
  int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

Status reveal() {
  std::string p = path();
  // With no log yet, opens its folder instead.
  if (!pathExists(p)) {
    (void)mkdirAll(dirName(p), 0700);
    return openInFileManager(dirName(p), false);
  }
  return openInFileManager(p, true);
}

}  // namespace korvane::errlog
