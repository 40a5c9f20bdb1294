// The block function behind Md5Sha256 on processors with the SHA extension: MD5 and SHA-256 of the same
// whole 64-byte blocks, computed together (see the .cpp for why that is faster than one after the other).
// Padding, partial blocks and the digests' byte order stay with the caller.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessora::support::detail {

// True when this processor (x86-64 with SHA, SSSE3 and SSE4.1) can run md5_sha256_blocks.
[[nodiscard]] bool fused_md5_sha256_available();

// Advances the MD5 chaining words `md5` (A, B, C, D) over `blocks` blocks of 64 bytes at `md5_data` and the
// SHA-256 state `sha256` (H0..H7) over as many blocks at `sha256_data` (the same bytes but for the last,
// padded blocks, whose length fields differ). REQUIRES: fused_md5_sha256_available().
void md5_sha256_blocks(std::uint32_t md5[4], const std::uint8_t* md5_data, std::uint32_t sha256[8],
                       const std::uint8_t* sha256_data, std::size_t blocks);

}  // namespace tessora::support::detail
