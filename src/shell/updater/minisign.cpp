/*
 * Reads minisign key and signature texts into fixed-size values and verifies data or a file
 * against them. The parsers check every length before they copy bytes, so the verifying functions
 * can rely on full arrays. Both verify and verify_file compare key ids first, then build the
 * signed message (the raw bytes, or their BLAKE2b-512 digest) and hand it to check_signatures,
 * which tests the two Ed25519 signatures in turn. No state is shared between calls, and an OpenSSL
 * failure ends as an error, not as an accepted signature.
 */
#include "shell/updater/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "support/crypto.hpp"

namespace tessora::shell::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The lines of a file, without line ends; a final line end adds no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into text, so it must outlive the result. "a\r\nb\n" gives "a" and "b", while
  // "a\n\n" gives "a" and an empty line, which counts towards the exact line numbers the parsers
  // demand.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool ed25519_verify(const std::array<std::uint8_t, 32>& key, std::span<const std::uint8_t> signature,
                    std::span<const std::uint8_t> message) {
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  // Ed25519 hashes internally, so OpenSSL takes no digest here and needs the whole message in one
  // call; this is why legacy signatures cannot be checked in chunks.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // OpenSSL returns 1 only for a valid signature; 0 and negative values, a mismatch or an error,
  // both become false.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

// A running digest whose first failure sticks in ok_: later updates do nothing and finish returns
// an empty vector. Callers therefore need just one check, at the end.
class Blake2b512 {
 public:
  Blake2b512() : ctx_(EVP_MD_CTX_new()) {
    md_ = EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr);
    ok_ = ctx_ && md_ != nullptr && EVP_DigestInit_ex2(ctx_.get(), md_, nullptr) == 1;
  }
  ~Blake2b512() { EVP_MD_free(md_); }
  Blake2b512(const Blake2b512&) = delete;
  Blake2b512& operator=(const Blake2b512&) = delete;

  void update(std::span<const std::uint8_t> data) {
    if (ok_) ok_ = EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) == 1;
  }
  // Empty when OpenSSL failed.
  [[nodiscard]] std::vector<std::uint8_t> finish() {
    std::vector<std::uint8_t> out(64);
    unsigned int size = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), out.data(), &size) != 1 || size != 64) return {};
    return out;
  }

 private:
  MdCtx ctx_;
  EVP_MD* md_ = nullptr;
  bool ok_ = false;
};

// Compares the stored ids only. Running it first gives a clear reason for a wrong key and spares
// reading or hashing the package.
std::expected<void, std::string> check_key_id(const PublicKey& key, const Signature& signature) {
  if (signature.key_id != key.key_id) {
    return std::unexpected("signature key id " + key_id_text(signature.key_id) +
                           " does not match the public key " + key_id_text(key.key_id));
  }
  return {};
}

// The signature over `message` (the file, or its digest), then the global signature.
std::expected<void, std::string> check_signatures(std::span<const std::uint8_t> message, const PublicKey& key,
                                                  const Signature& signature) {
  if (!ed25519_verify(key.key, signature.signature, message)) {
    return std::unexpected(std::string("signature does not verify against the public key"));
  }
  // The global signature covers the 64 raw signature bytes plus the comment text without its
  // "trusted comment: " prefix or line end. Changing either part makes this second check fail.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!ed25519_verify(key.key, signature.global_signature, global)) {
    return std::unexpected(std::string("trusted comment signature does not verify"));
  }
  return {};
}

std::string io_error(const std::filesystem::path& path) {
  return "cannot read " + path.string() + ": " + std::strerror(errno);
}

}  // namespace

std::string key_id_text(const KeyId& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The id is stored least significant byte first, so it is walked backwards: bytes 01 02 03 04 05
  // 06 07 08 print as "0807060504030201".
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    out += kHex[*it >> 4];
    out += kHex[*it & 0xF];
  }
  return out;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view file_text) {
  const auto fail = [](std::string_view why) {
    return std::unexpected("invalid public key: " + std::string(why));
  };
  const auto lines = lines_of(file_text);
  if (lines.size() != 2) return fail("expected a comment line and a key line");
  if (!lines[0].starts_with(kUntrusted)) return fail("the first line is not an untrusted comment");
  auto raw = support::base64_decode(lines[1]);
  if (!raw) return fail(raw.error());
  // 2 algorithm bytes + 8 id bytes + 32 key bytes = 42. The exact size must be settled before the
  // indexing and the copies from offsets 2 and 10 below.
  if (raw->size() != 42) return fail("the key line does not hold 42 bytes");
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return fail("unsupported key algorithm");
  PublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

std::expected<PublicKey, std::string> parse_public_key_base64(std::string_view base64) {
  // Two Base64 layers: this one wraps the whole file text, and parse_public_key decodes the key
  // line inside it.
  auto text = support::base64_decode(base64);
  if (!text) return std::unexpected("invalid public key: " + text.error());
  return parse_public_key(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
}

std::expected<Signature, std::string> parse_signature(std::string_view file_text) {
  const auto fail = [](std::string_view why) {
    return std::unexpected("invalid signature: " + std::string(why));
  };
  const auto lines = lines_of(file_text);
  if (lines.size() != 4) return fail("expected four lines");
  if (!lines[0].starts_with(kUntrusted)) return fail("the first line is not an untrusted comment");
  if (!lines[2].starts_with(kTrusted)) return fail("the third line is not a trusted comment");
  auto raw = support::base64_decode(lines[1]);
  if (!raw) return fail(raw.error());
  // 2 algorithm bytes + 8 id bytes + 64 signature bytes = 74; the fixed copies below depend on it.
  if (raw->size() != 74) return fail("the signature line does not hold 74 bytes");
  Signature s;
  // Only the case of the second letter tells the two forms apart, and it decides whether the
  // digest or the file itself is the signed message.
  if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
    s.algorithm = Signature::Algorithm::Prehashed;
  } else if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
    s.algorithm = Signature::Algorithm::Legacy;
  } else {
    return fail("unsupported signature algorithm");
  }
  std::copy_n(raw->begin() + 2, 8, s.key_id.begin());
  std::copy_n(raw->begin() + 10, 64, s.signature.begin());
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = support::base64_decode(lines[3]);
  if (!global) return fail(global.error());
  if (global->size() != 64) return fail("the global signature does not hold 64 bytes");
  std::copy_n(global->begin(), 64, s.global_signature.begin());
  return s;
}

std::expected<void, std::string> verify(std::span<const std::uint8_t> data, const PublicKey& key,
                                        const Signature& signature) {
  if (auto id = check_key_id(key, signature); !id) return id;
  if (signature.algorithm == Signature::Algorithm::Legacy) return check_signatures(data, key, signature);
  Blake2b512 digest;
  digest.update(data);
  const auto hash = digest.finish();
  // A real digest has 64 bytes even for empty data, so an empty vector can only mean failure.
  if (hash.empty()) return std::unexpected(std::string("BLAKE2b-512 is not available"));
  return check_signatures(hash, key, signature);
}

std::expected<void, std::string> verify_file(const std::filesystem::path& path, const PublicKey& key,
                                             const Signature& signature) {
  if (auto id = check_key_id(key, signature); !id) return id;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(io_error(path));
  if (signature.algorithm == Signature::Algorithm::Legacy) {
    // The legacy form signs the file itself, so the whole file is held in memory.
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(io_error(path));
    return check_signatures(data, key, signature);
  }
  Blake2b512 digest;
  std::vector<char> buffer(1 << 20);
  // The last read usually comes up short and ends the loop, yet gcount still tells how many bytes
  // arrived, so they are hashed before the stream is tested again. A file of 2.5 MiB is hashed as
  // 1, 1 and 0.5 MiB.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    digest.update({reinterpret_cast<const std::uint8_t*>(buffer.data()), got});
  }
  // Reaching the end also sets the stream's fail state; only bad marks a real read error, which
  // must not pass as a shorter file.
  if (in.bad()) return std::unexpected(io_error(path));
  const auto hash = digest.finish();
  if (hash.empty()) return std::unexpected(std::string("BLAKE2b-512 is not available"));
  return check_signatures(hash, key, signature);
}

}  // namespace tessora::shell::updater
