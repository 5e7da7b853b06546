// oneDNN's answer to int8 expansion: a reorder from s8 to f32 with one
// output scale per row, created once per shape and run on the calling
// thread's OpenMP team.
#ifndef QKP_BENCH_ONEDNN_REORDER_H_
#define QKP_BENCH_ONEDNN_REORDER_H_

#include <cstdint>
#include <memory>
#include <string>

namespace qkp_bench {

class OneDnnInt8Expansion {
 public:
  OneDnnInt8Expansion(const std::int8_t* weight, const float* scales,
                      float* out, std::int32_t rows,
                      std::int32_t bytes_per_row);
  ~OneDnnInt8Expansion();
  OneDnnInt8Expansion(const OneDnnInt8Expansion&) = delete;
  OneDnnInt8Expansion& operator=(const OneDnnInt8Expansion&) = delete;

  void Run();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The library version, or empty when the benchmark was built without it.
std::string OneDnnVersion();

}  // namespace qkp_bench

#endif  // QKP_BENCH_ONEDNN_REORDER_H_
