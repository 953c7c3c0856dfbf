#include "tools/bounded_output.h"

#include <algorithm>
#include <cstdio>

namespace korvane {

BoundedOutput::BoundedOutput(size_t head, size_t tail, size_t margin)
    : headLimit_(head), tailLimit_(tail), margin_(margin) {}

void BoundedOutput::append(std::string_view data) {
  total_ += data.size();
  size_t room = headLimit_ + margin_ - std::min(head_.size(), headLimit_ + margin_);
  size_t toHead = std::min(room, data.size());
  head_.append(data.substr(0, toHead));
  data.remove_prefix(toHead);
  size_t cap = tailLimit_ + margin_;
  if (data.size() >= cap) {
    // Only the last cap bytes can survive.
    dropped_ += ring_.size() + data.size() - cap;
    ring_.assign(data.substr(data.size() - cap));
    ringStart_ = 0;
    return;
  }
  while (!data.empty()) {
    if (ring_.size() < cap) {
      size_t n = std::min(cap - ring_.size(), data.size());
      ring_.append(data.substr(0, n));
      data.remove_prefix(n);
      continue;
    }
    size_t n = std::min(cap - ringStart_, data.size());
    ring_.replace(ringStart_, n, data.substr(0, n));
    ringStart_ = (ringStart_ + n) % cap;
    dropped_ += n;
    data.remove_prefix(n);
  }
}

std::string sizeText(uint64_t bytes) {
  char buf[32];
  if (bytes >= 1000ULL * 1000 * 1000) std::snprintf(buf, sizeof buf, "%.1f GB", static_cast<double>(bytes) / 1e9);
  else if (bytes >= 1000 * 1000) std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1e6);
  else if (bytes >= 1000) std::snprintf(buf, sizeof buf, "%.1f KB", static_cast<double>(bytes) / 1e3);
  else std::snprintf(buf, sizeof buf, "%llu bytes", static_cast<unsigned long long>(bytes));
  return buf;
}

namespace {

bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// How far from a cut a line break is looked for, to cut between lines.
constexpr size_t kLineSnap = 4096;

}  // namespace

std::string BoundedOutput::finish(const secrets::Scrubber& scrubber) const {
  std::string tail = ring_.substr(ringStart_) + ring_.substr(0, ringStart_);
  // Nothing dropped: all of it is here (at most the limits plus both margins).
  if (dropped_ == 0) return scrubber.scrub(head_ + tail);
  uint64_t tailStart = total_ - tail.size();  // where tail[0] lies in the output

  // The head ends at its limit, moved back to a line break or a character
  // boundary, then forward past a secret that lies across it.
  size_t cut = std::min(headLimit_, head_.size());
  size_t nl = cut > 0 ? head_.rfind('\n', cut - 1) : std::string::npos;
  if (nl != std::string::npos && cut - (nl + 1) <= kLineSnap) {
    cut = nl + 1;
  } else {
    while (cut > 0 && cut < head_.size() && continuationByte(head_[cut])) --cut;
  }
  for (const auto& [s, e] : scrubber.matches(head_))
    if (s < cut && cut < e) cut = e;

  // The tail starts its limit before the end, moved forward to a line break or
  // a character boundary, then back to the start of a secret across it.
  size_t from = tail.size() > tailLimit_ ? tail.size() - tailLimit_ : 0;
  size_t nl2 = tail.find('\n', from);
  if (from > 0 && nl2 != std::string::npos && nl2 + 1 - from <= kLineSnap) {
    from = nl2 + 1;
  } else {
    while (from < tail.size() && continuationByte(tail[from])) ++from;
  }
  for (const auto& [s, e] : scrubber.matches(tail))
    if (s < from && from < e) from = s;

  std::string out = scrubber.scrub(std::string_view(head_).substr(0, cut));
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += "[… " + sizeText(tailStart + from - cut) + " of output left out …]\n";
  out += scrubber.scrub(std::string_view(tail).substr(from));
  return out;
}

}  // namespace korvane
