/*
 * Looks up embedded files by key and unpacks them with the Brotli decoder. InterfaceAssets::get
 * finds the entry by binary search and hands its stream to brotli_decompress, which builds a fresh
 * string, while the tables themselves are only read. The policy hashes take a separate path:
 * page_hashes copies the global ones and appends those of the page.
 */
#include "shell/assets/interface_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

namespace tessora::shell::assets {
namespace {

constexpr std::size_t kWindow = 4096;

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const noexcept { BrotliDecoderDestroyInstance(s); }
};

}  // namespace

std::optional<std::string> brotli_decompress(std::string_view stream) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  // No decoder means no memory; that is thrown, so it is not mistaken for a damaged stream, which
  // gives nullopt.
  if (!state) throw std::bad_alloc();
  std::string out;
  out.reserve(stream.size());
  std::array<std::uint8_t, kWindow> window{};
  std::size_t offset = 0;
  for (;;) {
    const std::size_t chunk = std::min(kWindow, stream.size() - offset);
    std::size_t avail_in = chunk;
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(stream.data() + offset);
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // One input chunk can unpack to far more than a window, so the decoder is called again with an
    // emptied window until it stops asking for room.
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      std::size_t avail_out = window.size();
      std::uint8_t* next_out = window.data();
      result =
          BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
      out.append(reinterpret_cast<const char*>(window.data()), window.size() - avail_out);
    }
    // Counts consumed bytes only. If a 10-byte stream ends after 8, avail_in stays 2, offset
    // becomes 8 and the size check below refuses the trailing bytes.
    offset += chunk - avail_in;
    if (result == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      if (offset != stream.size()) return std::nullopt;
      return out;
    }
    // NEEDS_MORE_INPUT
    if (offset == stream.size()) return std::nullopt;  // truncated
  }
}

InterfaceAssets::InterfaceAssets(std::span<const StoredAsset> assets,
                                 std::span<const SourceHash> global_hashes, std::span<const PageHashes> pages,
                                 IconImage icon)
    : assets_(assets), global_(global_hashes), pages_(pages), icon_(icon) {}

const InterfaceAssets& InterfaceAssets::embedded() {
  // Built on the first call; the language runs this initialisation once even when threads race for
  // it.
  static const InterfaceAssets instance(embedded_assets(), embedded_global_hashes(), embedded_page_hashes(),
                                        embedded_window_icon());
  return instance;
}

const StoredAsset* InterfaceAssets::find(std::string_view key) const noexcept {
  const auto it = std::lower_bound(assets_.begin(), assets_.end(), key,
                                   [](const StoredAsset& a, std::string_view k) { return a.key < k; });
  // lower_bound gives the first key not less than the wanted one, which may be another key or the
  // end.
  if (it == assets_.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<std::string> InterfaceAssets::get(std::string_view key) const {
  const StoredAsset* asset = find(key);
  if (asset == nullptr) return std::nullopt;
  return brotli_decompress(asset->brotli);
}

std::vector<SourceHash> InterfaceAssets::page_hashes(std::string_view key) const {
  std::vector<SourceHash> hashes(global_.begin(), global_.end());
  for (const PageHashes& page : pages_) {
    if (page.key == key) hashes.insert(hashes.end(), page.hashes.begin(), page.hashes.end());
  }
  return hashes;
}

}  // namespace tessora::shell::assets
