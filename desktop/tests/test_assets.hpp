// A small interface of fixed pages for tests of the web view, kept as the embedded table keeps its files
// (Brotli streams, here of stored blocks), with the real window icon.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shell/assets/interface_assets.hpp"

namespace tessora::desktop::test {

// `text` as a Brotli stream of stored (uncompressed) meta-blocks.
inline std::string stored_brotli(std::string_view text) {
  std::string out;
  bool first = true;
  do {
    const std::size_t n = std::min<std::size_t>(text.size(), 65536);
    if (n == 0) break;
    // WBITS 16 (one 0 bit, first block only), ISLAST 0, MNIBBLES 4, MLEN-1, ISUNCOMPRESSED 1; byte aligned.
    const unsigned shift = first ? 1 : 0;
    const std::uint32_t bits = ((static_cast<std::uint32_t>(n - 1) << 3) | (1u << 19)) << shift;
    for (int i = 0; i < 3; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
    out.append(text.substr(0, n));
    text.remove_prefix(n);
    first = false;
  } while (!text.empty());
  // The last, empty meta-block: ISLAST 1, ISLASTEMPTY 1 (after the window bits when nothing came before).
  out.push_back(first ? static_cast<char>(0x06) : static_cast<char>(0x03));
  return out;
}

class TestAssets {
 public:
  explicit TestAssets(std::vector<std::pair<std::string, std::string>> files) {
    for (auto& [key, text] : files) {
      stored_.push_back({std::move(key), stored_brotli(text), text.size()});
    }
    std::sort(stored_.begin(), stored_.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    for (const auto& s : stored_) entries_.push_back({s.key, s.brotli, s.size});
    assets_ = std::make_unique<shell::assets::InterfaceAssets>(
        entries_, std::span<const shell::assets::SourceHash>(), std::span<const shell::assets::PageHashes>(),
        shell::assets::InterfaceAssets::embedded().window_icon());
  }
  [[nodiscard]] const shell::assets::InterfaceAssets& assets() const { return *assets_; }

 private:
  struct Stored {
    std::string key;
    std::string brotli;
    std::size_t size;
  };
  std::vector<Stored> stored_;
  std::vector<shell::assets::StoredAsset> entries_;
  std::unique_ptr<shell::assets::InterfaceAssets> assets_;
};

}  // namespace tessora::desktop::test
