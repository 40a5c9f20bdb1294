#include "support/mapped_allocator.hpp"

#include <sys/mman.h>

#include <mutex>
#include <vector>

namespace tessora::support {

namespace {

std::size_t mapping_length(std::size_t bytes) {
  return (bytes + kMappedMinBytes - 1) / kMappedMinBytes * kMappedMinBytes;
}

struct Mapping {
  void* address;
  std::size_t length;
  std::chrono::steady_clock::time_point freed{};
};

// Freed mappings, newest last.
struct Cache {
  std::mutex mutex;
  std::vector<Mapping> free;
  std::size_t bytes = 0;
};

Cache& cache() {
  static Cache* instance = new Cache();  // never destroyed: buffers may be freed during static destruction
  return *instance;
}

// Takes the mappings unused for longer than the limit out of the cache (oldest first). REQUIRES: c.mutex
// held.
std::vector<Mapping> take_idle(Cache& c, std::chrono::steady_clock::time_point now) {
  std::vector<Mapping> idle;
  std::size_t n = 0;
  while (n < c.free.size() && now - c.free[n].freed > kMappedIdleLimit) ++n;
  if (n == 0) return idle;
  idle.assign(c.free.begin(), c.free.begin() + static_cast<std::ptrdiff_t>(n));
  c.free.erase(c.free.begin(), c.free.begin() + static_cast<std::ptrdiff_t>(n));
  for (const Mapping& m : idle) c.bytes -= m.length;
  return idle;
}

void unmap_all(const std::vector<Mapping>& mappings) {
  for (const Mapping& m : mappings) ::munmap(m.address, m.length);
}

}  // namespace

void* map_buffer(std::size_t bytes) {
  const std::size_t length = mapping_length(bytes);
  if constexpr (kSanitizedHeap) return ::operator new(length);
  std::vector<Mapping> idle;
  {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    for (auto it = c.free.rbegin(); it != c.free.rend(); ++it) {
      if (it->length != length) continue;
      void* address = it->address;
      c.bytes -= length;
      c.free.erase(std::next(it).base());
      return address;
    }
    idle = take_idle(c, std::chrono::steady_clock::now());
  }
  // Idle mappings go back before the new one is populated, so both are never resident at once.
  unmap_all(idle);
  void* p =
      ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void unmap_buffer(void* p, std::size_t bytes) noexcept {
  const std::size_t length = mapping_length(bytes);
  if constexpr (kSanitizedHeap) {
    ::operator delete(p);
    return;
  }
  Cache& c = cache();
  std::vector<Mapping> idle;
  try {
    std::lock_guard lock(c.mutex);
    const auto now = std::chrono::steady_clock::now();
    idle = take_idle(c, now);
    c.free.push_back({p, length, now});
    c.bytes += length;
  } catch (...) {
    ::munmap(p, length);
    return;
  }
  unmap_all(idle);
  // Over the limit: the oldest mappings go back to the kernel.
  for (;;) {
    Mapping oldest{};
    {
      std::lock_guard lock(c.mutex);
      if (c.bytes <= kMappedCacheBytes || c.free.empty()) return;
      oldest = c.free.front();
      c.free.erase(c.free.begin());
      c.bytes -= oldest.length;
    }
    ::munmap(oldest.address, oldest.length);
  }
}

std::size_t cached_buffer_bytes() {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  return c.bytes;
}

}  // namespace tessora::support
