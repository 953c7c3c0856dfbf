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

std::string systemPrompt(std::string_view catalog) {
  std::string out(kIntroduction);
  out += policy();
  if (!catalog.empty()) out.append("\n\n").append(catalog);
  return out;
}

std::string systemPrompt() { return systemPrompt(Skills().Catalog()); }

std::string withSystemPrompt(const std::string& prompt) { return systemPrompt() + "\n\n---\n\n" + prompt; }

}  // namespace korvane::harness
