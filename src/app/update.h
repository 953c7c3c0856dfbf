// Self-update: App.Update downloads the newest build from the update server,
// checks that we signed it, and swaps it in for the installed one; App.Restart
// starts the new copy and quits. Nothing downloaded runs or is installed
// before its signature has been checked.
//
// macOS: a zip holding Korvane.app, which `codesign` must find signed with the
// running bundle's leaf certificate. Linux: a gzip tar holding `korvane`, with
// a detached Ed25519 signature (64 raw bytes, as `openssl pkeyutl -sign
// -rawin` writes it) checked against the release key this build was made with.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace korvane::app {

// What an update needs from its surroundings; the process-wide updater reads
// it afresh for every call, tests hand in their own.
struct UpdateSettings {
  std::string baseUrl;     // the update server's HTTPS base address ("" for none)
  std::string releaseKey;  // base64 Ed25519 public key, raw or as in a PEM body ("" for none)
  Result<std::string> executable = Error("cannot find executable path");  // the running executable
  std::vector<std::string> restartArgs;  // arguments a restarted executable gets
  std::chrono::milliseconds downloadLimit{std::chrono::seconds(600)};
};

// This build's settings: updateBaseUrl(), the release key it was built with,
// the running executable and the arguments it was started with.
UpdateSettings buildUpdateSettings();
// The base64 Ed25519 public key this build was made with ("" for none).
std::string buildReleaseKey();

// The running executable's absolute path as it was at start-up, or "cannot
// find executable path".
Result<std::string> runningExecutable();
// The Korvane.app three levels above the executable, or "not running from an app bundle".
Result<std::string> appBundle(const std::string& executable);
// The hash after `certificate leaf = H"` in the bundle's designated requirement.
Result<std::string> signingLeaf(const std::string& bundle);
// The bundle itself, or ~/Applications/Korvane.app for a translocated copy.
Result<std::string> installTarget(const std::string& bundle);
// GET <base>/downloads/<platform>/latest<suffix> into file, following HTTPS
// redirects only, within limit; "download failed: 404 Not Found" and the like.
Status download(const std::string& baseUrl, const std::string& platform, const std::string& suffix,
                const std::string& file, std::chrono::milliseconds limit);
// Whether signature is publicKey's Ed25519 signature of data; why not otherwise.
Status verifyEd25519(const std::string& publicKeyBase64, const std::string& data, const std::string& signature);
// Deletes <executable>.old, left by an earlier update; every failure is ignored.
void removeReplacedExe();

class Updater {
 public:
  explicit Updater(std::function<UpdateSettings()> settings) : settings_(std::move(settings)) {}

  // The platform's update and restart (bound as App.Update and App.Restart).
  Status Update();
  Status Restart();

  // The two shapes, both built everywhere so both are tested here.
  Status updateBundle();      // macOS: codesign, ditto, the bundle swap
  Status updateExecutable();  // Linux: Ed25519, tar, the executable swap
  Status restartBundle();     // `open -n` the new bundle
  Status restartExecutable(); // start the new executable

  // How the application quits (the window's quit); unset, Restart refuses.
  void setQuit(std::function<void()> quit);
  // Runs between moving the installed build aside and moving the new one in.
  void setSwapHookForTesting(std::function<void()> hook) { swapHook_ = std::move(hook); }

 private:
  Status quitApp();
  std::function<UpdateSettings()> settings_;
  std::atomic<bool> running_{false};
  std::mutex mu_;  // guards the two below; never held while a program runs
  std::string relaunch_;
  std::function<void()> quit_;
  std::function<void()> swapHook_;
};

// The process-wide updater behind App.Update and App.Restart.
Updater& updater();

}  // namespace korvane::app
