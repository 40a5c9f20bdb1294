// `InterfaceAssets`: the interface's files kept Brotli-compressed in read-only data, their policy hashes
// and the default window icon. Lookups take no lock and do not allocate; `get` decompresses anew on every
// call into a buffer of its own, so any thread may serve requests at the same time.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets/embedded_table.hpp"

namespace tessora::shell::assets {

class InterfaceAssets {
 public:
  // REQUIRES: `assets` sorted by key with unique keys; the spans outlive the object.
  InterfaceAssets(std::span<const StoredAsset> assets, std::span<const SourceHash> global_hashes,
                  std::span<const PageHashes> pages, IconImage icon);

  // The table the build generated from the build folder's interface.
  [[nodiscard]] static const InterfaceAssets& embedded();

  // The stored entry of exactly this key (letter case counts), or nullptr.
  [[nodiscard]] const StoredAsset* find(std::string_view key) const noexcept;

  // The decompressed bytes of the asset; nullopt when the key is absent or its stream does not decompress.
  [[nodiscard]] std::optional<std::string> get(std::string_view key) const;

  // The global script hashes followed by the page's own hashes (none of its own for other keys).
  [[nodiscard]] std::vector<SourceHash> page_hashes(std::string_view key) const;

  [[nodiscard]] std::span<const StoredAsset> entries() const noexcept { return assets_; }
  [[nodiscard]] std::span<const SourceHash> global_hashes() const noexcept { return global_; }
  [[nodiscard]] IconImage window_icon() const noexcept { return icon_; }

 private:
  std::span<const StoredAsset> assets_;
  std::span<const SourceHash> global_;
  std::span<const PageHashes> pages_;
  IconImage icon_;
};

// Decompresses one Brotli stream through 4 KiB windows; nullopt for a corrupt or truncated stream or for
// bytes after its end.
[[nodiscard]] std::optional<std::string> brotli_decompress(std::string_view stream);

}  // namespace tessora::shell::assets
