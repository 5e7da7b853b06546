// The linear layers behind the exports of quantization_kernels_linear
// (linear_exports.cpp), computing what include/quantization_kernels_linear.h
// defines. Not exported from the library.
#ifndef QUANTIZATION_KERNELS_PARALLEL_LINEAR_ENTRY_POINTS_H_
#define QUANTIZATION_KERNELS_PARALLEL_LINEAR_ENTRY_POINTS_H_

#include <cstdint>

namespace qkp {

// One call's operands; `codes` holds int8 codes or packed int4 bytes.
struct LinearProblem {
  const float* x;
  const std::int8_t* codes;
  const float* scales;
  const float* bias;  // null: no bias
  float* y;
  std::int32_t batch;
  std::int32_t out_features;
  std::int32_t in_features;
  std::int32_t group_size;
};

void Int8Linear(const LinearProblem& problem);
void Int4Linear(const LinearProblem& problem);

}  // namespace qkp

#endif  // QUANTIZATION_KERNELS_PARALLEL_LINEAR_ENTRY_POINTS_H_
