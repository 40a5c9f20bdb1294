/*
 * Sets glibc's arena limit through mallopt, but leaves it alone when either environment variable
 * already names one, so a setting made outside stays in force.
 */
#include "support/process_memory.hpp"

#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tessora::support {

void cap_malloc_arenas() {
#if defined(__GLIBC__)
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables != nullptr && std::strstr(tunables, "arena_max") != nullptr) return;
  (void)mallopt(M_ARENA_MAX, kMallocArenas);
#endif
}

}  // namespace tessora::support
