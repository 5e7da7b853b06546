// Guarded room for the largest buffer of a sweep, from which each call takes
// the bytes that touch the guard page: the last ones when the guard follows
// the room, the first ones when it precedes it. Reused across calls, since
// unmapping in a process with a running OpenMP team is slow.
#ifndef QKP_TESTS_SUPPORT_FLUSH_ARENA_H_
#define QKP_TESTS_SUPPORT_FLUSH_ARENA_H_

#include <cstddef>
#include <cstdint>

#include "guarded_buffer.h"

namespace qkp_test {

class FlushArena {
 public:
  FlushArena(std::size_t capacity, Guard guard)
      : capacity_(capacity), guard_(guard), buffer_(capacity, guard) {}

  // `bytes` (at most the capacity) flush against the guard page.
  std::uint8_t* Take(std::size_t bytes) {
    std::uint8_t* data = buffer_.as<std::uint8_t>();
    return guard_ == Guard::kAfterEnd ? data + (capacity_ - bytes) : data;
  }

 private:
  std::size_t capacity_;
  Guard guard_;
  GuardedBuffer buffer_;
};

}  // namespace qkp_test

#endif  // QKP_TESTS_SUPPORT_FLUSH_ARENA_H_
