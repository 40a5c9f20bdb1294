// MD5 and SHA-256 over the same 64-byte blocks in one instruction stream. MD5 is one long chain of
// dependent additions and rotations that leaves most execution ports idle; the SHA-256 rounds run on the
// SHA extension's own units. Interleaving four MD5 steps with each group of four SHA-256 rounds lets the
// processor overlap the two chains, so both digests cost little more than MD5 alone.
#include "support/md5_sha256_blocks.hpp"

#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace tessora::support::detail {

#if defined(__x86_64__)

namespace {

constexpr std::uint32_t kMd5T[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

constexpr int kMd5Shift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

constexpr int md5_word(int step) {
  switch (step / 16) {
    case 0:
      return step;
    case 1:
      return (5 * step + 1) % 16;
    case 2:
      return (3 * step + 5) % 16;
    default:
      return (7 * step) % 16;
  }
}

constexpr std::uint32_t kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

#define TESSORA_HASH_TARGET __attribute__((target("sha,sse4.1,ssse3"), always_inline)) inline

// Registers of one block: the four MD5 chaining words and the SHA-256 state as the extension keeps it
// (ABEF and CDGH), the block's MD5 words and its four SHA-256 schedule vectors.
struct Lanes {
  std::uint32_t a, b, c, d;
  std::uint32_t x[16];
  __m128i abef, cdgh;
  __m128i w[4];
};

template <int S>
TESSORA_HASH_TARGET void md5_step(Lanes& l) {
  constexpr int r = kMd5Shift[S / 16][S % 4];
  // b is the value the previous step just made; everything that does not need it is added first.
  std::uint32_t t = l.a + l.x[md5_word(S)] + kMd5T[S];
  if constexpr (S < 16) {
    t += l.d ^ (l.b & (l.c ^ l.d));
  } else if constexpr (S < 32) {
    // (b & d) | (c & ~d): the two halves never share a bit, so they can be added apart.
    t += l.c & ~l.d;
    t += l.b & l.d;
  } else if constexpr (S < 48) {
    t += l.b ^ (l.c ^ l.d);
  } else {
    t += l.c ^ (l.b | ~l.d);
  }
  t = (t << r) | (t >> (32 - r));
  // Rotate the roles instead of the values: the next step's a is this step's d.
  l.a = l.d;
  l.d = l.c;
  l.c = l.b;
  l.b = l.b + t;
}

// SHA-256 rounds 4G..4G+3, with the schedule work the later groups need.
template <int G>
TESSORA_HASH_TARGET void sha_group(Lanes& l, const std::uint8_t* block) {
  const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  if constexpr (G < 4) {
    l.w[G] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * G)), swap);
  }
  __m128i msg =
      _mm_add_epi32(l.w[G % 4], _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kSha256K[4 * G])));
  l.cdgh = _mm_sha256rnds2_epu32(l.cdgh, l.abef, msg);
  if constexpr (G >= 3 && G <= 14) {
    const __m128i tail = _mm_alignr_epi8(l.w[G % 4], l.w[(G + 3) % 4], 4);
    l.w[(G + 1) % 4] = _mm_sha256msg2_epu32(_mm_add_epi32(l.w[(G + 1) % 4], tail), l.w[G % 4]);
  }
  msg = _mm_shuffle_epi32(msg, 0x0E);
  l.abef = _mm_sha256rnds2_epu32(l.abef, l.cdgh, msg);
  if constexpr (G >= 1 && G <= 12) {
    l.w[(G + 3) % 4] = _mm_sha256msg1_epu32(l.w[(G + 3) % 4], l.w[G % 4]);
  }
}

template <int G>
TESSORA_HASH_TARGET void fused_group(Lanes& l, const std::uint8_t* sha_block) {
  sha_group<G>(l, sha_block);
  md5_step<4 * G>(l);
  md5_step<4 * G + 1>(l);
  md5_step<4 * G + 2>(l);
  md5_step<4 * G + 3>(l);
}

template <int... G>
TESSORA_HASH_TARGET void fused_block(Lanes& l, const std::uint8_t* sha_block,
                                     std::integer_sequence<int, G...> /*groups*/) {
  (fused_group<G>(l, sha_block), ...);
}

__attribute__((target("sha,sse4.1,ssse3"))) void fused_blocks(std::uint32_t md5[4],
                                                              const std::uint8_t* md5_data,
                                                              std::uint32_t sha256[8],
                                                              const std::uint8_t* sha256_data,
                                                              std::size_t blocks) {
  Lanes l;
  // The extension's layout: ABEF and CDGH from the eight words A..H.
  const __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sha256)), 0xB1);
  const __m128i hgfe = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sha256 + 4)), 0x1B);
  l.abef = _mm_alignr_epi8(abcd, hgfe, 8);
  l.cdgh = _mm_blend_epi16(hgfe, abcd, 0xF0);
  std::uint32_t a = md5[0], b = md5[1], c = md5[2], d = md5[3];
  for (std::size_t i = 0; i < blocks; ++i, md5_data += 64, sha256_data += 64) {
    l.a = a;
    l.b = b;
    l.c = c;
    l.d = d;
    std::memcpy(l.x, md5_data, 64);  // little-endian words, as MD5 reads them
    const __m128i abef = l.abef;
    const __m128i cdgh = l.cdgh;
    fused_block(l, sha256_data, std::make_integer_sequence<int, 16>{});
    a += l.a;
    b += l.b;
    c += l.c;
    d += l.d;
    l.abef = _mm_add_epi32(l.abef, abef);
    l.cdgh = _mm_add_epi32(l.cdgh, cdgh);
  }
  md5[0] = a;
  md5[1] = b;
  md5[2] = c;
  md5[3] = d;
  const __m128i feba = _mm_shuffle_epi32(l.abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(l.cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(sha256), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(sha256 + 4), _mm_alignr_epi8(dchg, feba, 8));
}

bool cpu_has_sha_extension() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid(1, eax, ebx, ecx, edx);
  const bool sse41 = (ecx & bit_SSE4_1) != 0 && (ecx & bit_SSSE3) != 0;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  return sse41 && (ebx & bit_SHA) != 0;
}

}  // namespace

bool fused_md5_sha256_available() {
  static const bool available = cpu_has_sha_extension();
  return available;
}

void md5_sha256_blocks(std::uint32_t md5[4], const std::uint8_t* md5_data, std::uint32_t sha256[8],
                       const std::uint8_t* sha256_data, std::size_t blocks) {
  fused_blocks(md5, md5_data, sha256, sha256_data, blocks);
}

#else

bool fused_md5_sha256_available() {
  return false;
}

void md5_sha256_blocks(std::uint32_t* /*md5*/, const std::uint8_t* /*md5_data*/, std::uint32_t* /*sha256*/,
                       const std::uint8_t* /*sha256_data*/, std::size_t /*blocks*/) {}

#endif

}  // namespace tessora::support::detail
