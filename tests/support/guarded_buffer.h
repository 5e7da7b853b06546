// A buffer placed flush against an inaccessible page, so that touching one
// byte past its end (or before its start) faults at once.
#ifndef QKP_TESTS_SUPPORT_GUARDED_BUFFER_H_
#define QKP_TESTS_SUPPORT_GUARDED_BUFFER_H_

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ostream>

namespace qkp_test {

// Maps whole pages plus one extra, then revokes all access to the extra page on the side that
// Guard picks. The constructor either succeeds or aborts the process, and pointers from as() stay
// valid until the destructor unmaps everything. Detection is exact to the byte on the guarded side
// alone.
enum class Guard { kAfterEnd, kBeforeStart };

inline const char* GuardName(Guard guard) {
  return guard == Guard::kAfterEnd ? "GuardAfterEnd" : "GuardBeforeStart";
}

inline void PrintTo(Guard guard, std::ostream* os) { *os << GuardName(guard); }

class GuardedBuffer {
 public:
  GuardedBuffer(std::size_t bytes, Guard guard) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // Rounds up: with 4096-byte pages, 5000 bytes take 2 data pages, so 3 are mapped.
    const std::size_t data_pages = (bytes + page - 1) / page;
    mapped_bytes_ = (data_pages + 1) * page;
    void* base = mmap(nullptr, mapped_bytes_, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) std::abort();
    base_ = static_cast<std::uint8_t*>(base);
    if (guard == Guard::kAfterEnd) {
      std::uint8_t* guard_page = base_ + data_pages * page;
      if (mprotect(guard_page, page, PROT_NONE) != 0) std::abort();
      // Those 5000 bytes start at offset 3192, so the data's alignment follows from its size, not
      // from the page.
      data_ = guard_page - bytes;
    } else {
      if (mprotect(base_, page, PROT_NONE) != 0) std::abort();
      data_ = base_ + page;
    }
  }
  ~GuardedBuffer() { munmap(base_, mapped_bytes_); }
  // A copy would unmap the same pages twice.
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  template <typename T>
  T* as() {
    return reinterpret_cast<T*>(data_);
  }

 private:
  std::uint8_t* base_ = nullptr;
  std::uint8_t* data_ = nullptr;
  std::size_t mapped_bytes_ = 0;
};

}  // namespace qkp_test

#endif  // QKP_TESTS_SUPPORT_GUARDED_BUFFER_H_
