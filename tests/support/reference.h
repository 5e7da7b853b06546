// Reference loops and bit-level helpers shared by the tests.
#ifndef QKP_TESTS_SUPPORT_REFERENCE_H_
#define QKP_TESTS_SUPPORT_REFERENCE_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace qkp_test {

// Signed codes of the nibbles of a byte, written as the table defines them:
// nibble values 8..15 stand for -8..-1.
inline int HighCode(std::uint8_t byte) {
  const int nibble = byte >> 4;
  return nibble < 8 ? nibble : nibble - 16;
}
inline int LowCode(std::uint8_t byte) {
  const int nibble = byte & 0x0F;
  return nibble < 8 ? nibble : nibble - 16;
}

// The kernels' serial loops as the header documents them. Defined in
// reference.cpp, compiled without auto-vectorization: the benchmark times
// them as its plain-loop baseline.
void ReferenceCompressInt4(const std::int8_t* weight, std::int8_t* packed,
                           std::int64_t rows, std::int64_t bytes_per_row);

void ReferenceExtractInt8(const std::int8_t* weight, const float* scales,
                          float* out, std::int64_t rows,
                          std::int64_t bytes_per_row);

void ReferenceExtractInt4(const std::int8_t* weight, const float* scales,
                          float* out, std::int64_t rows,
                          std::int64_t bytes_per_row);

inline std::uint32_t Bits(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

inline float FromBits(std::uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

inline std::string Hex(std::uint32_t u) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", u);
  return text;
}

// Index of the first float whose bits differ, or -1.
inline std::int64_t FirstBitMismatch(const float* a, const float* b,
                                     std::int64_t count) {
  for (std::int64_t k = 0; k < count; ++k) {
    if (Bits(a[k]) != Bits(b[k])) return k;
  }
  return -1;
}

}  // namespace qkp_test

#endif  // QKP_TESTS_SUPPORT_REFERENCE_H_
