// A buffer that starts at a chosen offset past a 64-byte boundary, with
// canary bytes on both sides and a guard page after the trailing canaries:
// for testing alignments that a flush placement cannot give. One mapping
// serves every placement, since unmapping in a process with a running
// OpenMP team is slow.
#ifndef QKP_TESTS_ROBUSTNESS_CANARY_BUFFER_H_
#define QKP_TESTS_ROBUSTNESS_CANARY_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "guarded_buffer.h"

namespace qkp_test {

class CanaryBuffer {
 public:
  static constexpr std::size_t kLine = 64;
  static constexpr std::uint8_t kCanary = 0xC5;

  explicit CanaryBuffer(std::size_t bytes)
      : bytes_(bytes),
        total_(RoundUpToLine(kLine - 1 + bytes + kLine)),
        region_(total_, Guard::kAfterEnd) {
    Place(0);
  }

  // Moves the buffer to `misalignment` past a line start and renews every
  // canary; the buffer's own bytes are left undefined.
  void Place(std::size_t misalignment) {
    lead_ = misalignment % kLine;
    std::memset(region_.as<std::uint8_t>(), kCanary, total_);
  }

  std::uint8_t* data() { return region_.as<std::uint8_t>() + lead_; }
  std::size_t size() const { return bytes_; }

  // Offset from the region's start of the first changed canary, or -1.
  std::int64_t FirstTouchedCanary() {
    const std::uint8_t* region = region_.as<std::uint8_t>();
    for (std::size_t k = 0; k < total_; ++k) {
      if (k == lead_) k += bytes_;
      if (k < total_ && region[k] != kCanary) {
        return static_cast<std::int64_t>(k);
      }
    }
    return -1;
  }

 private:
  static std::size_t RoundUpToLine(std::size_t n) {
    return (n + kLine - 1) / kLine * kLine;
  }

  std::size_t bytes_;
  std::size_t total_;
  std::size_t lead_ = 0;
  GuardedBuffer region_;  // page-aligned end, so its start is line-aligned
};

}  // namespace qkp_test

#endif  // QKP_TESTS_ROBUSTNESS_CANARY_BUFFER_H_
