// Answers a request of the web view for a path of the shell's URL scheme from `InterfaceAssets`:
//
// 1. one trailing "/" is removed and the rest percent-decoded (invalid UTF-8 becomes U+FFFD);
// 2. the empty path means "index.html", otherwise the leading "/" is dropped;
// 3. the asset is looked up as "/" + path, then + ".html", then + "/index.html", then "/index.html"
//    (a stream that fails to decompress counts as absent);
// 4. an HTML page is sent with the policy completed by its source hashes; other assets without one.
//
// Pure functions over read-only tables; safe on any thread.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/app_config/app_config.hpp"
#include "shell/assets/interface_assets.hpp"

namespace tessora::shell::assets {

inline constexpr std::string_view kAssetNotFound = "asset not found";

struct ServedAsset {
  std::string key;                                     // the key finally used, e.g. "/index.html"
  std::string media_type;                              // "text/html", "text/javascript", ...
  std::string body;                                    // decompressed bytes
  std::optional<std::string> content_security_policy;  // only for HTML pages
};

// `path` is the path of the request URI without query or fragment. Fails with kAssetNotFound when not even
// "/index.html" is there.
[[nodiscard]] std::expected<ServedAsset, std::string> serve(
    const InterfaceAssets& assets, std::string_view path,
    std::string_view policy = app_config::kContentSecurityPolicy);

// Steps 1 and 2: the path with one trailing "/" removed, percent-decoded, without its leading "/"
// ("index.html" for the empty path).
[[nodiscard]] std::string request_path(std::string_view path);

// `policy` with the hashes added: script-src (and style-src) gets 'self' (added first when missing) and then
// the hashes of its kind; a directive with no hash to add stays as it is. Directives keep their order, a new
// one goes last; the result is the directives joined by "; ".
[[nodiscard]] std::string page_policy(std::string_view policy, std::span<const SourceHash> hashes);

// Media type from the key's extension (letter case ignored), else from the content: valid UTF-8 without NUL
// bytes is "text/plain", anything else "application/octet-stream".
[[nodiscard]] std::string media_type(std::string_view key, std::string_view content);

}  // namespace tessora::shell::assets
