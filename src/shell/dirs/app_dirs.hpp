// The per-user directories of the program on Linux (XDG base directories), named after the application
// identifier, and the paths the shell derives from them.
//
//   data   ${XDG_DATA_HOME:-$HOME/.local/share}/cc.tessora.sync   (store files, "tasks.db", engine sessions)
//   log    ${XDG_STATE_HOME:-$HOME/.local/state}/cc.tessora.sync/logs   (the XDG place for logs)
//   config ${XDG_CONFIG_HOME:-$HOME/.config}/cc.tessora.sync
//   cache  ${XDG_CACHE_HOME:-$HOME/.cache}/cc.tessora.sync
//   download ${XDG_DOWNLOAD_DIR:-$HOME/Downloads}
//
// An XDG variable that is empty or not absolute is ignored, as the XDG rules say. Without it and without a
// usable HOME the look-up fails with its text. The migration of the SQL component and the core both use
// "tasks.db" in the data directory, so they reach one file.
//
// Thread safety: pure functions over the environment snapshot they are given.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/platform/platform.hpp"

namespace tessora::shell::dirs {

inline constexpr std::string_view kAppIdentifier = "cc.tessora.sync";
inline constexpr std::string_view kDatabaseFileName = "tasks.db";

// Reads one environment variable; none when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
[[nodiscard]] EnvLookup process_env();

// The directories of an environment.
class XdgPaths final : public platform::Paths {
 public:
  explicit XdgPaths(EnvLookup env = process_env()) : env_(std::move(env)) {}
  [[nodiscard]] std::expected<std::filesystem::path, std::string> app_data_dir() const override;
  [[nodiscard]] std::expected<std::filesystem::path, std::string> app_config_dir() const override;
  [[nodiscard]] std::expected<std::filesystem::path, std::string> app_cache_dir() const override;
  [[nodiscard]] std::expected<std::filesystem::path, std::string> app_log_dir() const override;
  [[nodiscard]] std::expected<std::filesystem::path, std::string> download_dir() const override;

 private:
  [[nodiscard]] std::expected<std::filesystem::path, std::string> base(std::string_view variable,
                                                                       std::string_view fallback) const;
  EnvLookup env_;
};

// "<data dir>/tasks.db".
[[nodiscard]] std::filesystem::path database_path(const std::filesystem::path& data_dir);

}  // namespace tessora::shell::dirs
