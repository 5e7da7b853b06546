// The tests' one toolkit: the kernels of kernel_table.h, with their
// extents, their reference loops, reproducible inputs, one call on fresh
// buffers, and a bitwise comparison that names the first differing entry, so
// that sweeps over kernels, shapes and targets stay tables rather than
// copies.
#ifndef QKP_TESTS_SUPPORT_KERNEL_CASES_H_
#define QKP_TESTS_SUPPORT_KERNEL_CASES_H_

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "kernel_table.h"
#include "last_level_cache.h"
#include "reference.h"

namespace qkp_test {

inline const char* KernelName(Kernel kernel) {
  return DescriptorOf(kernel).export_name;
}

// The sizes of one call, as the kernels take them.
struct Shape {
  std::int32_t rows;
  std::int32_t bytes_per_row;
};

inline std::string ShapeName(Shape shape) {
  return std::to_string(shape.rows) + " x " +
         std::to_string(shape.bytes_per_row);
}

// Bytes that a call with positive sizes reads or writes through each pointer.
struct Extents {
  std::size_t weight_bytes;
  std::size_t scale_bytes;  // 0 for compression, which takes no scales
  std::size_t out_bytes;
};

inline Extents ExtentsOf(Kernel kernel, std::int64_t rows,
                         std::int64_t bytes_per_row) {
  const KernelDescriptor& traits = DescriptorOf(kernel);
  const std::int64_t stored = rows * bytes_per_row;
  return {
      static_cast<std::size_t>(stored * traits.weight_bytes_per_stored_byte),
      traits.takes_scales ? static_cast<std::size_t>(rows) * sizeof(float) : 0,
      static_cast<std::size_t>(stored * traits.out_bytes_per_stored_byte)};
}

// Weight and output bytes per stored byte, as the exports count them for
// their streaming-store decision (the scales are left out).
inline std::int64_t BytesMovedPerStoredByte(Kernel kernel) {
  const KernelDescriptor& traits = DescriptorOf(kernel);
  return traits.weight_bytes_per_stored_byte + traits.out_bytes_per_stored_byte;
}

// Calls one of a kernel's functions (the export, the kernel that takes a
// cache size, the reference loop) with an export's parameters through one
// signature: `out` is the packed bytes for compression and the floats for
// the expansions, and `scales` is not passed to a kernel that takes none.
// `rest` is the sizes, and the cache size for the kernel that takes one.
template <auto kScaled, auto kBytes, typename... Rest>
void CallKernelFunction(Kernel kernel, const std::int8_t* weight,
                        const float* scales, void* out, Rest... rest) {
  const KernelDescriptor& descriptor = DescriptorOf(kernel);
  if (descriptor.takes_scales) {
    (descriptor.scaled.*kScaled)(weight, scales, static_cast<float*>(out),
                                 rest...);
  } else {
    (descriptor.bytes.*kBytes)(weight, static_cast<std::int8_t*>(out), rest...);
  }
}

// The export; for a kernel that the list leaves unexported, the kernel
// behind it with the machine's cache size, as an export would pass it.
inline void RunKernel(Kernel kernel, const std::int8_t* weight,
                      const float* scales, void* out, std::int32_t rows,
                      std::int32_t bytes_per_row) {
  const KernelDescriptor& descriptor = DescriptorOf(kernel);
  const bool exported = descriptor.takes_scales
                            ? descriptor.scaled.export_function != nullptr
                            : descriptor.bytes.export_function != nullptr;
  if (!exported) {
    CallKernelFunction<&ScaledFunctions::with_cache,
                       &ByteFunctions::with_cache>(kernel, weight, scales, out,
                                                   rows, bytes_per_row,
                                                   qkp::LastLevelCacheBytes());
    return;
  }
  CallKernelFunction<&ScaledFunctions::export_function,
                     &ByteFunctions::export_function>(kernel, weight, scales,
                                                      out, rows, bytes_per_row);
}

// Cache sizes that force a store path: with a 1-byte cache every call of
// two stored bytes or more streams, with the largest none does.
inline constexpr std::int64_t kCacheThatStreams = 1;
inline constexpr std::int64_t kCacheThatNeverStreams =
    std::numeric_limits<std::int64_t>::max();

// The kernel behind the export, with the cache size that picks its store
// path passed in.
inline void RunKernelWithCache(Kernel kernel, const std::int8_t* weight,
                               const float* scales, void* out,
                               std::int32_t rows, std::int32_t bytes_per_row,
                               std::int64_t cache_bytes) {
  CallKernelFunction<&ScaledFunctions::with_cache, &ByteFunctions::with_cache>(
      kernel, weight, scales, out, rows, bytes_per_row, cache_bytes);
}

inline void RunReference(Kernel kernel, const std::int8_t* weight,
                         const float* scales, void* out, std::int64_t rows,
                         std::int64_t bytes_per_row) {
  CallKernelFunction<&ScaledFunctions::reference, &ByteFunctions::reference>(
      kernel, weight, scales, out, rows, bytes_per_row);
}

// Reproducible pseudo-random bytes: a 32-bit xorshift stream per seed.
inline void FillRandomBytes(void* data, std::size_t count, std::uint32_t seed) {
  auto* bytes = static_cast<std::uint8_t*>(data);
  std::uint32_t state = seed * 2654435761u + 1;
  for (std::size_t k = 0; k < count; ++k) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    bytes[k] = static_cast<std::uint8_t>(state >> 24);
  }
}

// Scales that walk through the IEEE corner cases (signed zeros, infinities,
// the largest finite value, subnormals) between ordinary values.
inline void FillCornerScales(float* scales, std::size_t count,
                             std::uint32_t seed) {
  static constexpr std::uint32_t kCorners[] = {
      0x3F800000u, 0xBE000000u, 0x00000000u, 0x80000000u,
      0x7F800000u, 0xFF800000u, 0x7F7FFFFFu, 0x00000001u,
      0x807FFFFFu, 0x3DCCCCCDu, 0x3EAAAAABu, 0xC2F60000u};
  constexpr std::size_t kCornerCount = sizeof kCorners / sizeof kCorners[0];
  for (std::size_t i = 0; i < count; ++i) {
    scales[i] = FromBits(kCorners[(i + seed) % kCornerCount]);
  }
}

// Reproducible finite scales with random signs, exponents from 2^-8 to 2^7
// and full 24-bit significands, so that nearly every product rounds.
inline void FillRandomScales(float* scales, std::size_t count,
                             std::uint32_t seed) {
  std::vector<std::uint32_t> words(count);
  FillRandomBytes(words.data(), count * sizeof(std::uint32_t), seed);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t sign = words[i] & 0x80000000u;
    const std::uint32_t exponent = 127 - 8 + (words[i] >> 27 & 15);
    scales[i] = FromBits(sign | exponent << 23 | (words[i] & 0x007FFFFFu));
  }
}

enum class NanMatch { kBitwise, kAnyNan };

// Empty when rows [first_row, first_row + rows) of two outputs agree, else
// the first differing entry with its row, column and both values in hex;
// `actual` and `expected` point at row first_row.
inline std::string DescribeRowsMismatch(
    Kernel kernel, const void* actual, const void* expected,
    std::int64_t first_row, std::int64_t rows, std::int64_t bytes_per_row,
    NanMatch nan_match = NanMatch::kBitwise) {
  const KernelDescriptor& traits = DescriptorOf(kernel);
  const bool packed = !traits.takes_scales;
  const std::int64_t entry_bytes = packed ? 1 : sizeof(float);
  const std::int64_t per_row =
      traits.out_bytes_per_stored_byte / entry_bytes * bytes_per_row;
  const std::int64_t count = rows * per_row;
  if (nan_match == NanMatch::kBitwise &&
      std::memcmp(actual, expected,
                  static_cast<std::size_t>(count * entry_bytes)) == 0) {
    return {};
  }
  for (std::int64_t k = 0; k < count; ++k) {
    std::uint32_t got, want;
    if (packed) {
      got = static_cast<const std::uint8_t*>(actual)[k];
      want = static_cast<const std::uint8_t*>(expected)[k];
    } else {
      const float a = static_cast<const float*>(actual)[k];
      const float e = static_cast<const float*>(expected)[k];
      if (nan_match == NanMatch::kAnyNan && std::isnan(a) && std::isnan(e)) {
        continue;
      }
      got = Bits(a);
      want = Bits(e);
    }
    if (got != want) {
      return std::string(KernelName(kernel)) + " entry " +
             std::to_string(first_row * per_row + k) + " (row " +
             std::to_string(first_row + k / per_row) + ", column " +
             std::to_string(k % per_row) + "): got " + Hex(got) +
             ", expected " + Hex(want);
    }
  }
  return {};
}

// Empty when the outputs agree, else the first differing entry with its row,
// column and both values in hex.
inline std::string DescribeMismatch(Kernel kernel, const void* actual,
                                    const void* expected, std::int64_t rows,
                                    std::int64_t bytes_per_row,
                                    NanMatch nan_match = NanMatch::kBitwise) {
  return DescribeRowsMismatch(kernel, actual, expected, 0, rows, bytes_per_row,
                              nan_match);
}

// DescribeMismatch against the reference loop, run a block of rows at a
// time, so that outputs of gigabytes need no second copy to compare with.
inline std::string ReferenceMismatch(Kernel kernel, const std::int8_t* weight,
                                     const float* scales, const void* actual,
                                     std::int64_t rows,
                                     std::int64_t bytes_per_row) {
  const Extents row = ExtentsOf(kernel, 1, bytes_per_row);
  const std::int64_t block_rows =
      std::max<std::int64_t>(1, (std::int64_t{16} << 20) / row.out_bytes);
  std::vector<std::uint8_t> expected(
      static_cast<std::size_t>(std::min(block_rows, rows)) * row.out_bytes);
  for (std::int64_t first = 0; first < rows; first += block_rows) {
    const std::int64_t count = std::min(block_rows, rows - first);
    RunReference(kernel, weight + first * row.weight_bytes,
                 scales + (row.scale_bytes ? first : 0), expected.data(), count,
                 bytes_per_row);
    const std::string mismatch = DescribeRowsMismatch(
        kernel,
        static_cast<const std::uint8_t*>(actual) + first * row.out_bytes,
        expected.data(), first, count, bytes_per_row);
    if (!mismatch.empty()) return mismatch;
  }
  return {};
}

// The inputs of one call, sized by ExtentsOf.
struct Inputs {
  std::vector<std::int8_t> weight;
  std::vector<float> scales;
};

enum class ScaleKind { kRandom, kCorners };

inline Inputs RandomInputs(Kernel kernel, Shape shape, std::uint32_t seed,
                           ScaleKind scale_kind = ScaleKind::kRandom) {
  const Extents extents = ExtentsOf(kernel, shape.rows, shape.bytes_per_row);
  Inputs inputs{std::vector<std::int8_t>(extents.weight_bytes),
                std::vector<float>(extents.scale_bytes / sizeof(float))};
  FillRandomBytes(inputs.weight.data(), inputs.weight.size(), seed);
  if (scale_kind == ScaleKind::kRandom) {
    FillRandomScales(inputs.scales.data(), inputs.scales.size(), ~seed);
  } else {
    FillCornerScales(inputs.scales.data(), inputs.scales.size(), seed);
  }
  return inputs;
}

// One kernel call on a fresh output that starts out as garbage; returns the
// output's bytes.
inline std::vector<std::uint8_t> KernelOutput(Kernel kernel,
                                              const Inputs& inputs,
                                              Shape shape) {
  std::vector<std::uint8_t> out(
      ExtentsOf(kernel, shape.rows, shape.bytes_per_row).out_bytes);
  FillRandomBytes(out.data(), out.size(), 0xBADu);
  RunKernel(kernel, inputs.weight.data(), inputs.scales.data(), out.data(),
            shape.rows, shape.bytes_per_row);
  return out;
}

inline std::vector<std::uint8_t> ReferenceOutput(Kernel kernel,
                                                 const Inputs& inputs,
                                                 Shape shape) {
  std::vector<std::uint8_t> out(
      ExtentsOf(kernel, shape.rows, shape.bytes_per_row).out_bytes);
  RunReference(kernel, inputs.weight.data(), inputs.scales.data(), out.data(),
               shape.rows, shape.bytes_per_row);
  return out;
}

// Empty when the kernel's output matches `expected` bit for bit, else the
// shape and the first differing entry.
inline std::string OutputMismatch(Kernel kernel, Shape shape,
                                  const std::vector<std::uint8_t>& actual,
                                  const std::vector<std::uint8_t>& expected) {
  if (actual.size() != expected.size()) {
    return KernelName(kernel) + std::string(" output has ") +
           std::to_string(actual.size()) + " bytes, expected " +
           std::to_string(expected.size());
  }
  const std::string mismatch = DescribeMismatch(
      kernel, actual.data(), expected.data(), shape.rows, shape.bytes_per_row);
  return mismatch.empty() ? mismatch : ShapeName(shape) + ": " + mismatch;
}

// One call on fresh random inputs against the reference; empty when exact.
inline std::string CallMismatch(Kernel kernel, Shape shape, std::uint32_t seed,
                                ScaleKind scale_kind = ScaleKind::kRandom) {
  const Inputs inputs = RandomInputs(kernel, shape, seed, scale_kind);
  return OutputMismatch(kernel, shape, KernelOutput(kernel, inputs, shape),
                        ReferenceOutput(kernel, inputs, shape));
}

// Floats of an expansion's output, for cases written out by hand.
inline std::vector<float> AsFloats(const std::vector<std::uint8_t>& bytes) {
  std::vector<float> floats(bytes.size() / sizeof(float));
  std::memcpy(floats.data(), bytes.data(), floats.size() * sizeof(float));
  return floats;
}

}  // namespace qkp_test

#endif  // QKP_TESTS_SUPPORT_KERNEL_CASES_H_
