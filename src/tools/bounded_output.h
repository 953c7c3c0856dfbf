// A command's output kept within a fixed amount of memory: its beginning and
// its end, and how much lay between. The shell and SSH commands use it, so a
// command printing 100 MB costs about 1 MiB and the rest is read and dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/secrets.h"

namespace korvane {

class BoundedOutput {
 public:
  static constexpr size_t kHead = 512 * 1024;
  static constexpr size_t kTail = 512 * 1024;
  // Kept beyond each cut, so that a secret lying across it is seen whole.
  static constexpr size_t kMargin = 64 * 1024;

  explicit BoundedOutput(size_t head = kHead, size_t tail = kTail, size_t margin = kMargin);
  void append(std::string_view data);
  uint64_t total() const { return total_; }
  // The kept text with secrets scrubbed; when something was left out, the cut
  // shows as the line "[… 98.9 MB of output left out …]".
  std::string finish(const secrets::Scrubber& scrubber) const;

 private:
  size_t headLimit_, tailLimit_, margin_;
  std::string head_;  // the first headLimit_ + margin_ bytes
  std::string ring_;  // the last tailLimit_ + margin_ bytes after head_, as a ring
  size_t ringStart_ = 0;  // oldest byte once the ring is full
  uint64_t total_ = 0;
  uint64_t dropped_ = 0;  // bytes overwritten in the ring
};

// "2.5 GB", "98.9 MB", "12.0 KB", "17 bytes".
std::string sizeText(uint64_t bytes);

}  // namespace korvane
