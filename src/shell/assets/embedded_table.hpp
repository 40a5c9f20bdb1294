// The tables that the build generates from the built interface (<build>/interface): every file as one Brotli
// stream, the script hashes of the pages and the default window icon. The generated source
// (cmake/embed_assets.cpp) defines the four functions; everything lives in read-only data for the life of the
// process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tessora::shell::assets {

struct StoredAsset {
  std::string_view key;     // "/"-prefixed path, e.g. "/assets/index-abc.js"
  std::string_view brotli;  // the compressed stream
  std::size_t size;         // decompressed size in bytes
};

enum class HashKind { Script, Style };

// A policy source of the form "'sha256-" + Base64 + "'".
struct SourceHash {
  HashKind kind;
  std::string_view text;
};

struct PageHashes {
  std::string_view key;  // key of an HTML asset
  std::span<const SourceHash> hashes;
};

// Raw pixels: 8-bit RGBA, red first, rows from the top, width * 4 bytes a row.
struct IconImage {
  std::uint32_t width;
  std::uint32_t height;
  std::string_view rgba;
};

// Sorted by key, keys unique.
[[nodiscard]] std::span<const StoredAsset> embedded_assets() noexcept;
// SHA-256 of every script asset, in key order; they apply to every HTML page.
[[nodiscard]] std::span<const SourceHash> embedded_global_hashes() noexcept;
// Hashes of the inline script and style texts, per HTML page.
[[nodiscard]] std::span<const PageHashes> embedded_page_hashes() noexcept;
[[nodiscard]] IconImage embedded_window_icon() noexcept;

}  // namespace tessora::shell::assets
