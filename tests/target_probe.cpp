// Reports which compiled SIMD target the dispatch picks in this process: the
// module's exports dispatch through the same shared libhwy state.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "target_probe.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>

#include <cstdint>

HWY_BEFORE_NAMESPACE();
namespace qkp_test {
namespace HWY_NAMESPACE {

std::int64_t CompiledTarget() { return HWY_TARGET; }

}  // namespace HWY_NAMESPACE
}  // namespace qkp_test
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace qkp_test {

HWY_EXPORT(CompiledTarget);

std::int64_t DispatchedTarget() {
  return HWY_DYNAMIC_DISPATCH(CompiledTarget)();
}

}  // namespace qkp_test
#endif
