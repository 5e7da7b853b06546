// What bounds the kernels: loops that move a kernel's bytes with no
// arithmetic, with the widest vectors the CPU has. Each function does one
// thread's share; the caller splits the work.
#ifndef QKP_BENCH_MEMORY_BOUNDS_H_
#define QKP_BENCH_MEMORY_BOUNDS_H_

#include <cstddef>
#include <cstdint>

namespace qkp_bench {

// Reads in[0, in_count) and writes out[0, out_count), one load step then
// its stores, `stores` output vectors per `loads` input vectors (1:4 for
// int8 expansion, 1:8 for int4, 2:1 for compression). Returns a fold of the
// bytes read that no store kept, which the caller must keep so that the
// reads stay.
std::uint8_t MoveInterleaved(const std::uint8_t* in, std::size_t in_count,
                             std::uint8_t* out, std::size_t out_count,
                             int loads, int stores, bool streaming);

// Reads `count` bytes; returns a fold of them to keep.
std::uint8_t ReadBytes(const std::uint8_t* in, std::size_t count);

}  // namespace qkp_bench

#endif  // QKP_BENCH_MEMORY_BOUNDS_H_
