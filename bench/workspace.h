// Buffers of the shape being measured. They outlive one arm so that every
// arm of a shape runs on the same pages, and are freed as soon as an arm of
// another shape asks, so only one shape's buffers exist at a time.
#ifndef QKP_BENCH_WORKSPACE_H_
#define QKP_BENCH_WORKSPACE_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "bench_shapes.h"

namespace qkp_bench {

struct FreeBuffer {
  void operator()(void* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<std::uint8_t[], FreeBuffer>;

class Workspace {
 public:
  // The buffers for `shape`, made if needed (after freeing the previous
  // shape's) and first-touched by the threads of the current team.
  static Workspace& For(const Shape& shape);

  explicit Workspace(const Shape& shape);

  const std::int8_t* weight() const {
    return reinterpret_cast<const std::int8_t*>(weight_.get());
  }
  const float* scales() const {
    return reinterpret_cast<const float*>(scales_.get());
  }
  std::uint8_t* output() const { return output_.get(); }

  // As large as the output, for the memcpy arm; made on first use.
  const std::uint8_t* CopySource();

 private:
  Shape shape_;
  Buffer weight_;
  Buffer scales_;
  Buffer output_;
  Buffer copy_source_;
};

}  // namespace qkp_bench

#endif  // QKP_BENCH_WORKSPACE_H_
