// An allocator that maps every allocation straight from the kernel (anonymous private pages) and unmaps it
// when freed. For large, short-lived buffers used by many threads (upload parts): malloc would keep freed
// multi-megabyte blocks in its per-thread arenas, so the process's resident size would grow with the number
// of threads that ever held one, instead of with the buffers alive at once.
//
// Pages arrive zeroed and populated. Allocation failure throws std::bad_alloc. Stateless: any two instances
// are equal and may free each other's memory. Thread-safe.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>

namespace tessora::support {

template <class T>
struct MappedAllocator {
  using value_type = T;

  MappedAllocator() noexcept = default;
  template <class U>
  MappedAllocator(const MappedAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    void* p =
        ::mmap(nullptr, bytes(n), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept { ::munmap(p, bytes(n)); }

  friend bool operator==(const MappedAllocator&, const MappedAllocator&) noexcept { return true; }

 private:
  // mmap refuses a length of zero.
  static std::size_t bytes(std::size_t n) noexcept { return n == 0 ? 1 : n * sizeof(T); }
};

}  // namespace tessora::support
