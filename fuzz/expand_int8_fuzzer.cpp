// libFuzzer entry point: expand int8 kernel against its reference.
#include <cstddef>
#include <cstdint>

#include "kernel_fuzzer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  return qkp_fuzz::FuzzKernel(qkp_test::Kernel::kExtractInt8, data, size);
}
