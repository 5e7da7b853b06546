// What bounds the kernels: loops that move a kernel's bytes with no
// arithmetic, and the machine's write-only and copy ceilings, with the
// widest vectors the CPU has. Each function does one thread's share; the
// caller splits the work.
#ifndef QKP_BENCH_MEMORY_BOUNDS_H_
#define QKP_BENCH_MEMORY_BOUNDS_H_

#include <cstddef>
#include <cstdint>

namespace qkp_bench {

// How a probe's loop moves its vectors: four steps' loads, then their
// stores; one step's loads, then its stores; or one step's loads, a few
// byte operations, then its stores, which spaces the stores as a kernel's
// arithmetic does. Which is fastest depends on the machine and the team:
// the spaced stores ran up to 5 % faster on DRAM on one CPU, one plain
// step at a time on another.
enum class ProbeLoop { kBatched, kPaced, kSingle };

// How a probe moves its bytes: `loads` input vectors feed `stores` output
// vectors (1:4 for int8 expansion, 1:8 for int4, 2:1 for compression), with
// streaming or regular stores.
struct ProbeVariant {
  int loads;
  int stores;
  ProbeLoop loop;
  bool streaming;
};

// Reads in[0, in_count) and writes out[0, out_count), loads and stores
// interleaved vector by vector. Returns a fold of the bytes read that no
// store kept, which the caller must keep so that the reads stay.
std::uint8_t MoveInterleaved(const std::uint8_t* in, std::size_t in_count,
                             std::uint8_t* out, std::size_t out_count,
                             const ProbeVariant& variant);

// Reads `count` bytes; returns a fold of them to keep.
std::uint8_t ReadBytes(const std::uint8_t* in, std::size_t count);

// Stores a constant over out[0, count), as memset does.
void WriteBytes(std::uint8_t* out, std::size_t count, bool streaming);

// Copies in[0, count) to out, as memcpy does.
void CopyBytes(const std::uint8_t* in, std::uint8_t* out, std::size_t count,
               bool streaming);

}  // namespace qkp_bench

#endif  // QKP_BENCH_MEMORY_BOUNDS_H_
