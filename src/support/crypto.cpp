/*
 * Computes digests, MACs, Base64 and random bytes, with OpenSSL doing most of the cryptographic
 * work. One-shot hashes share one helper, while streaming hashes keep their state in a context
 * that is initialised, updated and then finished, in that order. The combined MD5 and SHA-256
 * stream chooses once, at construction, between a routine that runs both digests block by block
 * and separate OpenSSL contexts. Failing digest calls abort the process, whereas file, decoding
 * and random source failures are returned to the caller.
 */
#include "support/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "support/md5_sha256_blocks.hpp"

namespace tessora::support {
namespace {

const std::uint8_t* bytes_of(std::string_view data) {
  return reinterpret_cast<const std::uint8_t*>(data.data());
}

// OpenSSL refusing a digest of the default provider only happens when it cannot allocate.
void require(int ok) {
  if (ok != 1) {
    std::fputs("fatal: OpenSSL digest failed (out of memory)\n", stderr);
    std::abort();
  }
}

Bytes digest(const EVP_MD* md, std::string_view data) {
  Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
  unsigned int size = 0;
  require(EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr));
  out.resize(size);
  return out;
}

// Computes the MAC in one call into a buffer of the largest digest size, then trims it to the
// length OpenSSL reports.
Bytes hmac(const char* digest_name, std::string_view key, std::string_view data) {
  Bytes out(EVP_MAX_MD_SIZE);
  std::size_t size = 0;
  // A null key pointer is refused even for length 0; any valid address serves for the empty key.
  static const std::uint8_t kEmpty = 0;
  const std::uint8_t* key_bytes = key.empty() ? &kEmpty : bytes_of(key);
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, digest_name, nullptr, key_bytes, key.size(), bytes_of(data),
                data.size(), out.data(), out.size(), &size) == nullptr) {
    require(0);
  }
  out.resize(size);
  return out;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a letter to its 6-bit value, or -1 for anything outside the alphabet. '=' also gives -1,
// and the decoder tells the two cases apart.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // The high half comes first: 0x3C gives "3", then "c".
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

Bytes md5_raw(std::string_view data) {
  return digest(EVP_md5(), data);
}
std::string md5_hex(std::string_view data) {
  return to_hex(md5_raw(data));
}
Bytes sha1_raw(std::string_view data) {
  return digest(EVP_sha1(), data);
}
std::string sha1_hex(std::string_view data) {
  return to_hex(sha1_raw(data));
}
Bytes sha256_raw(std::string_view data) {
  return digest(EVP_sha256(), data);
}
std::string sha256_hex(std::string_view data) {
  return to_hex(sha256_raw(data));
}

Bytes hmac_sha1(std::string_view key, std::string_view data) {
  return hmac("SHA1", key, data);
}
Bytes hmac_sha256(std::string_view key, std::string_view data) {
  return hmac("SHA256", key, data);
}

struct Md5::Context {
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};
};

Md5::Md5() : context_(std::make_unique<Context>()) {
  // The context must exist before reset() uses it, and reset() leaves the new object ready for
  // update().
  if (!context_->ctx) require(0);
  reset();
}

Md5::~Md5() = default;
Md5::Md5(Md5&&) noexcept = default;
Md5& Md5::operator=(Md5&&) noexcept = default;

void Md5::reset() {
  // Initialising again reuses the allocated context and discards whatever was added before.
  require(EVP_DigestInit_ex(context_->ctx.get(), EVP_md5(), nullptr));
}

void Md5::update(std::string_view data) {
  require(EVP_DigestUpdate(context_->ctx.get(), data.data(), data.size()));
}

void Md5::update(std::span<const std::uint8_t> data) {
  require(EVP_DigestUpdate(context_->ctx.get(), data.data(), data.size()));
}

Bytes Md5::finish_raw() {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  require(EVP_DigestFinal_ex(context_->ctx.get(), out.data(), &size));
  out.resize(size);
  return out;
}

std::string Md5::finish_hex() {
  return to_hex(finish_raw());
}

namespace {

// Both digests through md5_sha256_blocks: whole blocks straight from the caller's data, a partial block
// kept until the next chunk fills it.
class FusedMd5Sha256 {
 public:
  // Any split of the input gives the same digests. With 50 bytes held and 100 new ones, 14
  // complete the held block, 64 are hashed straight from the input and the last 22 are held.
  void update(std::span<const std::uint8_t> data) {
    length_ += data.size();
    if (held_ != 0) {
      const std::size_t take = std::min(data.size(), kBlock - held_);
      std::copy_n(data.begin(), take, held_block_.begin() + static_cast<std::ptrdiff_t>(held_));
      held_ += take;
      data = data.subspan(take);
      // The chunk is used up and the block is still partial. Going on would set held_ to 0 below
      // and lose the held bytes.
      if (held_ < kBlock) return;
      detail::md5_sha256_blocks(md5_, held_block_.data(), sha256_, held_block_.data(), 1);
      held_ = 0;
    }
    const std::size_t blocks = data.size() / kBlock;
    if (blocks != 0) detail::md5_sha256_blocks(md5_, data.data(), sha256_, data.data(), blocks);
    data = data.subspan(blocks * kBlock);
    // Fewer than 64 bytes remain and the held block is empty at this point, so the rest fits from
    // its start.
    std::copy(data.begin(), data.end(), held_block_.begin());
    held_ = data.size();
  }

  // Pads the held bytes, hashes the last one or two blocks and writes out both states. The states
  // are changed in place, so a second call would give other digests.
  BodyDigests finish() {
    // The same padding for both but for the bit length at the end: little-endian for MD5, big-endian for
    // SHA-256.
    std::array<std::uint8_t, 2 * kBlock> md5_tail{};
    std::copy_n(held_block_.begin(), held_, md5_tail.begin());
    md5_tail[held_] = 0x80;
    // The tail needs room for the 0x80 byte and the 8-byte length. With 55 held bytes it is
    // exactly 64 bytes, one block; with 56 it takes two.
    const std::size_t blocks = held_ + 1 + 8 <= kBlock ? 1 : 2;
    auto sha256_tail = md5_tail;
    const std::uint64_t bits = length_ * 8;
    for (std::size_t i = 0; i < 8; ++i) {
      // For a 3-byte message the length is 24 bits: 0x18 goes to index 56 of the MD5 tail and to
      // index 63 of the SHA-256 tail.
      md5_tail[blocks * kBlock - 8 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
      sha256_tail[blocks * kBlock - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
    }
    detail::md5_sha256_blocks(md5_, md5_tail.data(), sha256_, sha256_tail.data(), blocks);
    BodyDigests out;
    // MD5 words are written low byte first, SHA-256 words high byte first: 0x67452301 becomes 01
    // 23 45 67 here, while 0x6a09e667 becomes 6a 09 e6 67 below.
    for (std::size_t i = 0; i < 16; ++i) out.md5[i] = static_cast<std::uint8_t>(md5_[i / 4] >> (8 * (i % 4)));
    out.sha256.emplace();
    for (std::size_t i = 0; i < 32; ++i) {
      (*out.sha256)[i] = static_cast<std::uint8_t>(sha256_[i / 4] >> (24 - 8 * (i % 4)));
    }
    return out;
  }

 private:
  static constexpr std::size_t kBlock = 64;
  std::uint32_t md5_[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  std::uint32_t sha256_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::array<std::uint8_t, kBlock> held_block_{};
  // Number of valid bytes in held_block_; below kBlock whenever update() returns, which leaves
  // finish() room for the 0x80 byte.
  std::size_t held_ = 0;
  // Total bytes added, including those still held; finish() derives the bit length from it.
  std::uint64_t length_ = 0;
};

}  // namespace

// Either `fused` is set and both pointers are null, or `md5` is set and `sha256` is non-null just
// when that digest was asked for. update() and finish() pick their path from this.
struct Md5Sha256::Context {
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::optional<FusedMd5Sha256> fused;
  std::unique_ptr<EVP_MD_CTX, Free> md5;
  std::unique_ptr<EVP_MD_CTX, Free> sha256;
};

Md5Sha256::Md5Sha256(bool with_sha256) : context_(std::make_unique<Context>()) {
  // The combined routine always computes both digests, so it is chosen only when SHA-256 is wanted
  // too.
  if (with_sha256 && detail::fused_md5_sha256_available()) {
    context_->fused.emplace();
    return;
  }
  context_->md5.reset(EVP_MD_CTX_new());
  if (!context_->md5) require(0);
  require(EVP_DigestInit_ex(context_->md5.get(), EVP_md5(), nullptr));
  if (with_sha256) {
    context_->sha256.reset(EVP_MD_CTX_new());
    if (!context_->sha256) require(0);
    require(EVP_DigestInit_ex(context_->sha256.get(), EVP_sha256(), nullptr));
  }
}

Md5Sha256::~Md5Sha256() = default;
Md5Sha256::Md5Sha256(Md5Sha256&&) noexcept = default;
Md5Sha256& Md5Sha256::operator=(Md5Sha256&&) noexcept = default;

void Md5Sha256::update(std::span<const std::uint8_t> data) {
  if (context_->fused) {
    context_->fused->update(data);
    return;
  }
  EVP_MD_CTX* sha256 = context_->sha256.get();
  // With MD5 alone there is no second pass over the data, so the chunk need not be split.
  if (sha256 == nullptr) {
    require(EVP_DigestUpdate(context_->md5.get(), data.data(), data.size()));
    return;
  }
  while (!data.empty()) {
    // A chunk of 150 KiB is hashed in pieces of 64, 64 and 22 KiB; both digests finish a piece
    // before the next one starts.
    const auto block = data.first(std::min(data.size(), kHashBlockBytes));
    require(EVP_DigestUpdate(context_->md5.get(), block.data(), block.size()));
    require(EVP_DigestUpdate(sha256, block.data(), block.size()));
    data = data.subspan(block.size());
  }
}

BodyDigests Md5Sha256::finish() {
  if (context_->fused) return context_->fused->finish();
  BodyDigests out;
  unsigned int size = 0;
  require(EVP_DigestFinal_ex(context_->md5.get(), out.md5.data(), &size));
  // The optional is filled only if this context exists, so its absence tells the caller that
  // SHA-256 was not asked for.
  if (context_->sha256) {
    out.sha256.emplace();
    require(EVP_DigestFinal_ex(context_->sha256.get(), out.sha256->data(), &size));
  }
  return out;
}

BodyDigests md5_sha256(std::span<const std::uint8_t> data, bool with_sha256) {
  Md5Sha256 digests(with_sha256);
  digests.update(data);
  return digests.finish();
}

std::expected<std::string, std::error_code> md5_file_hex(const std::filesystem::path& path,
                                                         std::size_t chunk_size) {
  struct Close {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Close> file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::unexpected(std::error_code(errno, std::generic_category()));
  Md5 md5;
  std::vector<char> buffer(chunk_size);
  while (true) {
    // Cleared so that an old errno value is not reported for this read; if a failed read leaves it
    // at 0, EIO stands in.
    errno = 0;
    const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
    if (n > 0) md5.update(std::string_view(buffer.data(), n));
    // A short count means end of file or an error. A file of exactly two chunks therefore takes a
    // third read that returns 0. A chunk size of 0 could never come up short, hence the
    // precondition.
    if (n < buffer.size()) {
      if (std::ferror(file.get())) {
        return std::unexpected(std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
      }
      break;
    }
  }
  return md5.finish_hex();
}

std::string base64_encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // The casts to an unsigned byte stop a negative char from spreading sign bits over its
    // neighbours. "Man" packs to 0x4D616E, whose four 6-bit groups 19, 22, 5 and 46 give "TWFu".
    const std::uint32_t v = std::uint32_t(std::uint8_t(data[i])) << 16 |
                            std::uint32_t(std::uint8_t(data[i + 1])) << 8 | std::uint8_t(data[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  // One leftover byte gives two letters and "==", two give three letters and "=". "M" becomes
  // "TQ==", the missing low bits being zero.
  if (rest > 0) {
    std::uint32_t v = std::uint32_t(std::uint8_t(data[i])) << 16;
    if (rest == 2) v |= std::uint32_t(std::uint8_t(data[i + 1])) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> data) {
  return base64_encode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

std::expected<Bytes, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(std::string("invalid Base64 length"));
  std::size_t padding = 0;
  // A non-empty text has at least 4 characters after the length check, so the second to last one
  // exists.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data_chars = text.size() - padding;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_chars; ++i) {
    const int v = base64_value(text[i]);
    if (v < 0) {
      // At most two trailing '=' were cut off, so one found here is misplaced: "A===" fails this
      // way.
      if (text[i] == '=') return std::unexpected(std::string("invalid Base64 padding"));
      return std::unexpected("invalid Base64 character at position " + std::to_string(i + 1));
    }
    acc = (acc << 6) | std::uint32_t(v);
    bits += 6;
    // `bits` counts the bits not yet written out. Four letters leave 6, 4, 2 and 0 of them in
    // turn, producing three bytes.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(std::uint8_t(acc >> bits));
      // Drops the bits just written, so that after the loop `acc` holds just the unused ones.
      // "TQ==" leaves 0000 and passes, while "TR==" leaves 0001 and is rejected.
      acc &= (1u << bits) - 1;
    }
  }
  // Bits left over must be zero, or two texts would decode to the same bytes.
  if (acc != 0) return std::unexpected(std::string("invalid Base64 padding"));
  return out;
}

std::expected<Bytes, std::string> random_bytes(std::size_t count) {
  Bytes out(count);
  // RAND_bytes takes an int length; larger requests are filled in parts.
  constexpr std::size_t kMaxRequest = 1 << 30;
  for (std::size_t done = 0; done < count;) {
    const std::size_t n = std::min(kMaxRequest, count - done);
    if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1) {
      // A failure in any part discards the whole buffer, so a caller never receives partly filled
      // bytes. A count of 0 skips the loop and succeeds with an empty result.
      return std::unexpected(std::string("random source failed"));
    }
    done += n;
  }
  return out;
}

}  // namespace tessora::support
