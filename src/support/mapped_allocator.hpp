// An allocator for large, short-lived buffers used by many threads (upload parts). Allocations of 1 MiB and
// more are whole mappings of anonymous pages, rounded up to whole MiB; a freed mapping is kept in a small
// process-wide cache and handed to the next allocation of the same length, so that a steady stream of parts
// neither touches fresh pages for every part nor leaves freed blocks in malloc's per-thread arenas (where the
// resident size would grow with the number of threads that ever held one). The cache keeps at most
// kMappedCacheBytes; beyond that, freed mappings go back to the kernel, and so do mappings that stayed unused
// in the cache for kMappedIdleLimit (at the next allocation or free), so that a part size no longer in use
// does not stay resident. Smaller allocations use operator new, and so do all under AddressSanitizer, which
// then sees overflows and uses after free of part buffers too.
//
// UninitMappedAllocator is the same allocator for buffers that a read fills whole at once: elements made
// without a value are left default-initialised (bytes keep whatever the memory held, no zeroing pass);
// elements made from a value are copies of it as usual.
//
// Allocation failure throws std::bad_alloc. Stateless: any two instances are equal and may free each other's
// memory. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace tessora::support {

inline constexpr std::size_t kMappedMinBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMappedCacheBytes = std::size_t{128} << 20;
inline constexpr std::chrono::milliseconds kMappedIdleLimit{1000};
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizedHeap = true;
#else
inline constexpr bool kSanitizedHeap = false;
#endif

// A mapping of at least `bytes` (>= kMappedMinBytes) bytes, from the cache when one of that length is there.
[[nodiscard]] void* map_buffer(std::size_t bytes);
// Returns a mapping of map_buffer(`bytes`) to the cache, or to the kernel when the cache is full.
void unmap_buffer(void* p, std::size_t bytes) noexcept;
// Bytes of the mappings the cache holds now.
[[nodiscard]] std::size_t cached_buffer_bytes();

template <class T>
struct MappedAllocator {
  using value_type = T;

  MappedAllocator() noexcept = default;
  template <class U>
  MappedAllocator(const MappedAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kMappedMinBytes) return static_cast<T*>(::operator new(bytes));
    return static_cast<T*>(map_buffer(bytes));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kMappedMinBytes) {
      ::operator delete(p);
      return;
    }
    unmap_buffer(p, bytes);
  }

  friend bool operator==(const MappedAllocator&, const MappedAllocator&) noexcept { return true; }
};

template <class T>
struct UninitMappedAllocator : MappedAllocator<T> {
  template <class U>
  struct rebind {
    using other = UninitMappedAllocator<U>;
  };

  UninitMappedAllocator() noexcept = default;
  template <class U>
  UninitMappedAllocator(const UninitMappedAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  friend bool operator==(const UninitMappedAllocator&, const UninitMappedAllocator&) noexcept { return true; }
};

}  // namespace tessora::support
