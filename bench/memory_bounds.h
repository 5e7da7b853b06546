// The same-bytes probe: memory traffic with no arithmetic, with the widest
// loads and stores the CPU has, what the kernels are measured against.
// Each function does one thread's share; the caller splits the rows.
#ifndef QKP_BENCH_MEMORY_BOUNDS_H_
#define QKP_BENCH_MEMORY_BOUNDS_H_

#include <cstddef>
#include <cstdint>

namespace qkp_bench {

// Reads rows * in_row_bytes from `in` and stores a constant byte over
// rows * out_row_bytes of `out`, a row of each at a time as the kernels do.
// Returns a fold of the bytes read, which the caller must keep so that the
// reads stay.
std::uint64_t MoveRows(const std::uint8_t* in, std::size_t in_row_bytes,
                       std::uint8_t* out, std::size_t out_row_bytes,
                       std::size_t rows, bool streaming);

// Reads `count` bytes; returns a fold of them to keep, as MoveRows does.
std::uint64_t ReadBytes(const std::uint8_t* in, std::size_t count);

}  // namespace qkp_bench

#endif  // QKP_BENCH_MEMORY_BOUNDS_H_
