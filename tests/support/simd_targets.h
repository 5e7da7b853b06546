// Runs code on each SIMD target of the module. libhwy is a shared library,
// so the target forced here is the one the module's dispatch picks.
#ifndef QKP_TESTS_SUPPORT_SIMD_TARGETS_H_
#define QKP_TESTS_SUPPORT_SIMD_TARGETS_H_

#include <hwy/targets.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qkp_test {

// The compiled targets that this CPU can run, best first.
inline std::vector<std::int64_t> RunnableTargets() {
  return hwy::SupportedAndGeneratedTargets();
}

inline std::string TargetName(std::int64_t target) {
  return hwy::TargetName(target);
}

// Forces one target for the lifetime of the object.
class ScopedTarget {
 public:
  explicit ScopedTarget(std::int64_t target) {
    hwy::SetSupportedTargetsForTest(target);
  }
  ~ScopedTarget() { hwy::SetSupportedTargetsForTest(0); }
  ScopedTarget(const ScopedTarget&) = delete;
  ScopedTarget& operator=(const ScopedTarget&) = delete;
};

}  // namespace qkp_test

#endif  // QKP_TESTS_SUPPORT_SIMD_TARGETS_H_
