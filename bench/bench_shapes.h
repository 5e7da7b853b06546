// The matrices the benchmark runs on and the bytes each call moves.
#ifndef QKP_BENCH_BENCH_SHAPES_H_
#define QKP_BENCH_BENCH_SHAPES_H_

#include <cstddef>
#include <cstdint>

namespace qkp_bench {

enum class Kernel { kInt8Expansion, kInt4Expansion, kInt4Packing };

// The memory level a shape is meant to exercise; each has its own target.
enum class SizeClass { kLatency, kCache, kDram };

struct Shape {
  Kernel kernel;
  SizeClass size_class;
  std::int32_t rows;
  std::int32_t bytes_per_row;  // stored bytes, as the kernels count them

  bool operator==(const Shape& other) const {
    return kernel == other.kernel && rows == other.rows &&
           bytes_per_row == other.bytes_per_row;
  }
};

inline const char* KernelName(Kernel kernel) {
  switch (kernel) {
    case Kernel::kInt8Expansion: return "int8_expand";
    case Kernel::kInt4Expansion: return "int4_expand";
    case Kernel::kInt4Packing: return "int4_pack";
  }
  return "";
}

inline const char* SizeClassName(SizeClass size_class) {
  switch (size_class) {
    case SizeClass::kLatency: return "latency";
    case SizeClass::kCache: return "cache";
    case SizeClass::kDram: return "dram";
  }
  return "";
}

inline std::size_t InputBytesPerRow(const Shape& shape) {
  const auto stored = static_cast<std::size_t>(shape.bytes_per_row);
  return shape.kernel == Kernel::kInt4Packing ? 2 * stored : stored;
}

inline std::size_t ScaleBytesPerRow(const Shape& shape) {
  return shape.kernel == Kernel::kInt4Packing ? 0 : sizeof(float);
}

inline std::size_t OutputBytesPerRow(const Shape& shape) {
  const auto stored = static_cast<std::size_t>(shape.bytes_per_row);
  switch (shape.kernel) {
    case Kernel::kInt8Expansion: return stored * sizeof(float);
    case Kernel::kInt4Expansion: return 2 * stored * sizeof(float);
    case Kernel::kInt4Packing: return stored;
  }
  return 0;
}

inline std::size_t OutputBytes(const Shape& shape) {
  return static_cast<std::size_t>(shape.rows) * OutputBytesPerRow(shape);
}

// Bytes one kernel call reads (weights and scales) plus writes.
inline std::size_t KernelBytes(const Shape& shape) {
  return static_cast<std::size_t>(shape.rows) *
         (InputBytesPerRow(shape) + ScaleBytesPerRow(shape) +
          OutputBytesPerRow(shape));
}

}  // namespace qkp_bench

#endif  // QKP_BENCH_BENCH_SHAPES_H_
