// A buffer placed flush against an inaccessible page, so that touching one
// byte past its end (or before its start) faults at once.
#ifndef QKP_TESTS_SUPPORT_GUARDED_BUFFER_H_
#define QKP_TESTS_SUPPORT_GUARDED_BUFFER_H_

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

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
    const std::size_t page = PageBytes();
    const std::size_t data_pages = (bytes + page - 1) / page;
    mapped_bytes_ = (data_pages + 1) * page;
    base_ = static_cast<std::uint8_t*>(MapReadWrite(mapped_bytes_));
    if (guard == Guard::kAfterEnd) {
      std::uint8_t* guard_page = base_ + data_pages * page;
      MakeInaccessible(guard_page, page);
      data_ = guard_page - bytes;
    } else {
      MakeInaccessible(base_, page);
      data_ = base_ + page;
    }
  }
  ~GuardedBuffer() { Unmap(base_, mapped_bytes_); }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  template <typename T>
  T* as() {
    return reinterpret_cast<T*>(data_);
  }

 private:
#if defined(_WIN32)
  static std::size_t PageBytes() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
  }
  static void* MapReadWrite(std::size_t bytes) {
    void* base =
        VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (base == nullptr) std::abort();
    return base;
  }
  static void MakeInaccessible(void* page, std::size_t bytes) {
    DWORD previous = 0;
    if (!VirtualProtect(page, bytes, PAGE_NOACCESS, &previous)) std::abort();
  }
  static void Unmap(void* base, std::size_t /*bytes*/) {
    VirtualFree(base, 0, MEM_RELEASE);
  }
#else
  static std::size_t PageBytes() {
    return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  }
  static void* MapReadWrite(std::size_t bytes) {
    void* base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) std::abort();
    return base;
  }
  static void MakeInaccessible(void* page, std::size_t bytes) {
    if (mprotect(page, bytes, PROT_NONE) != 0) std::abort();
  }
  static void Unmap(void* base, std::size_t bytes) { munmap(base, bytes); }
#endif

  std::uint8_t* base_ = nullptr;
  std::uint8_t* data_ = nullptr;
  std::size_t mapped_bytes_ = 0;
};

}  // namespace qkp_test

#endif  // QKP_TESTS_SUPPORT_GUARDED_BUFFER_H_
