// Process-wide memory settings for the programs that run uploads.
//
// glibc gives every thread that allocates its own malloc arena, up to eight per core, and each arena keeps
// the memory its thread freed. The transfer threads are many (55 in a 1 GiB upload) and their allocations
// small (part buffers are mappings of their own, see mapped_allocator.hpp), so those arenas add resident
// memory without making anything faster.
#pragma once

namespace tessora::support {

inline constexpr int kMallocArenas = 4;

// Caps glibc's malloc arenas at kMallocArenas unless the environment sets them (MALLOC_ARENA_MAX, or
// arena_max in GLIBC_TUNABLES). Call at the start of main, before any thread is started. A no-op with other
// C libraries; harmless under the sanitizers, whose allocators replace malloc.
void cap_malloc_arenas();

}  // namespace tessora::support
