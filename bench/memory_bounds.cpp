// foreach_target.h compiles the loops below once per SIMD target; each entry
// point calls the best one the CPU supports.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "memory_bounds.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/cache_control.h>
#include <hwy/highway.h>

#include <cstddef>
#include <cstdint>

#include "memory_bounds.h"

HWY_BEFORE_NAMESPACE();
namespace qkp_bench {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using std::size_t;
using std::uint8_t;
using ByteTag = hn::ScalableTag<uint8_t>;
using ByteVector = hn::Vec<ByteTag>;

// Any byte will do; it only has to be stored.
constexpr uint8_t kStoredByte = 0x3F;

template <bool kStreaming>
HWY_INLINE void StoreVector(ByteVector v, uint8_t* HWY_RESTRICT p) {
  const ByteTag d;
  if constexpr (kStreaming) {
    hn::Stream(v, d, p);
  } else {
    hn::StoreU(v, d, p);
  }
}

// Bytes before the first vector-aligned address, which streaming stores
// need; none for regular stores.
template <bool kStreaming>
size_t HeadBytes(const uint8_t* out, size_t count) {
  if (!kStreaming) return 0;
  const size_t lanes = hn::Lanes(ByteTag());
  const size_t head = (0 - reinterpret_cast<std::uintptr_t>(out)) & (lanes - 1);
  return head < count ? head : count;
}

uint8_t FoldBytes(const uint8_t* in, size_t count) {
  uint8_t folded = 0;
  for (size_t k = 0; k < count; ++k) folded ^= in[k];
  return folded;
}

// kLoads vectors in, folded into one.
template <int kLoads>
HWY_INLINE ByteVector LoadFolded(const uint8_t* HWY_RESTRICT in) {
  const ByteTag d;
  const size_t lanes = hn::Lanes(d);
  ByteVector v = hn::LoadU(d, in);
  for (int k = 1; k < kLoads; ++k) v = hn::Xor(v, hn::LoadU(d, in + k * lanes));
  return v;
}

template <int kLoads, int kStores, bool kStreaming>
uint8_t MoveWith(const uint8_t* HWY_RESTRICT in, size_t in_count,
                 uint8_t* HWY_RESTRICT out, size_t out_count) {
  const size_t lanes = hn::Lanes(ByteTag());
  const size_t head = HeadBytes<kStreaming>(out, out_count);
  for (size_t k = 0; k < head; ++k) out[k] = kStoredByte;
  size_t i = 0, o = head;
  const size_t in_step = kLoads * lanes, out_step = kStores * lanes;
  for (; i + in_step <= in_count && o + out_step <= out_count;
       i += in_step, o += out_step) {
    const ByteVector v = LoadFolded<kLoads>(in + i);
    for (int k = 0; k < kStores; ++k) {
      StoreVector<kStreaming>(v, out + o + k * lanes);
    }
  }
  for (size_t k = o; k < out_count; ++k) out[k] = kStoredByte;
  if (kStreaming) hwy::FlushStream();
  return FoldBytes(in + i, in_count - i);
}

template <int kLoads, int kStores>
uint8_t MoveWithRatio(const uint8_t* in, size_t in_count, uint8_t* out,
                      size_t out_count, bool streaming) {
  return streaming
             ? MoveWith<kLoads, kStores, true>(in, in_count, out, out_count)
             : MoveWith<kLoads, kStores, false>(in, in_count, out, out_count);
}

uint8_t MoveInterleaved(const uint8_t* in, size_t in_count, uint8_t* out,
                        size_t out_count, int loads, int stores,
                        bool streaming) {
  const auto move = loads == 2    ? MoveWithRatio<2, 1>
                    : stores == 4 ? MoveWithRatio<1, 4>
                                  : MoveWithRatio<1, 8>;
  return move(in, in_count, out, out_count, streaming);
}

uint8_t ReadBytes(const uint8_t* in, size_t count) {
  const ByteTag d;
  const size_t lanes = hn::Lanes(d);
  ByteVector folded = hn::Zero(d);
  size_t k = 0;
  for (; k + lanes <= count; k += lanes) {
    folded = hn::Xor(folded, hn::LoadU(d, in + k));
  }
  HWY_ALIGN uint8_t bytes[HWY_MAX_BYTES];
  hn::Store(folded, d, bytes);
  return static_cast<uint8_t>(FoldBytes(bytes, lanes) ^
                              FoldBytes(in + k, count - k));
}

}  // namespace HWY_NAMESPACE
}  // namespace qkp_bench
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

namespace qkp_bench {

HWY_EXPORT(MoveInterleaved);
HWY_EXPORT(ReadBytes);

std::uint8_t MoveInterleaved(const std::uint8_t* in, std::size_t in_count,
                             std::uint8_t* out, std::size_t out_count,
                             int loads, int stores, bool streaming) {
  return HWY_DYNAMIC_DISPATCH(MoveInterleaved)(in, in_count, out, out_count,
                                               loads, stores, streaming);
}

std::uint8_t ReadBytes(const std::uint8_t* in, std::size_t count) {
  return HWY_DYNAMIC_DISPATCH(ReadBytes)(in, count);
}

}  // namespace qkp_bench

#endif  // HWY_ONCE
