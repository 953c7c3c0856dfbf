#include "harness/prompt.h"

#include <mutex>
#include <optional>

#include "base/embedded.h"
#include "skills/skills.h"

namespace korvane::harness {

namespace {
std::mutex gMu;
std::optional<std::string> gPolicy;
}  // namespace

void SetPolicy(std::string text) {
  std::lock_guard<std::mutex> lk(gMu);
  gPolicy = std::move(text);
}

std::string embeddedPolicyText() {
  auto text = embeddedPolicy().find("policy.txt");
  return text ? std::string(*text) : std::string();
}

std::string policy() {
  {
    std::lock_guard<std::mutex> lk(gMu);
    if (gPolicy) return *gPolicy;
  }
  return embeddedPolicyText();
}

std::string systemPrompt() {
  std::string out(kIntroduction);
  out += policy();
  std::string catalog = Skills().Catalog();
  if (!catalog.empty()) out += "\n\n" + catalog;
  return out;
}

std::string withSystemPrompt(const std::string& prompt) { return systemPrompt() + "\n\n---\n\n" + prompt; }

}  // namespace korvane::harness
