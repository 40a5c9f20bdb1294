/*
 * Works out the program's per-user directories through an injected environment look-up, so the
 * same rules run on the process environment or on another set of variables. Each public look-up
 * hands base() one variable and its fallback under HOME, and joined() appends a name to a result
 * that may already be an error. Nothing here creates a directory or checks that one exists.
 */
#include "shell/dirs/app_dirs.hpp"

#include <cstdlib>

namespace tessora::shell::dirs {

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise, hence the temporary.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

namespace {

std::expected<std::filesystem::path, std::string> joined(
    std::expected<std::filesystem::path, std::string> dir, std::string_view name) {
  if (!dir) return dir;
  return *dir / name;
}

}  // namespace

std::expected<std::filesystem::path, std::string> XdgPaths::base(std::string_view variable,
                                                                 std::string_view fallback) const {
  // The empty test must come before front(), which is undefined on an empty string.
  if (auto value = env_(variable); value && !value->empty() && value->front() == '/') {
    return std::filesystem::path(*value);
  }
  auto home = env_("HOME");
  if (!home || home->empty() || home->front() != '/') {
    return std::unexpected("neither " + std::string(variable) + " nor HOME names an absolute directory");
  }
  return std::filesystem::path(*home) / fallback;
}

std::expected<std::filesystem::path, std::string> XdgPaths::app_data_dir() const {
  return joined(base("XDG_DATA_HOME", ".local/share"), kAppIdentifier);
}

std::expected<std::filesystem::path, std::string> XdgPaths::app_config_dir() const {
  return joined(base("XDG_CONFIG_HOME", ".config"), kAppIdentifier);
}

std::expected<std::filesystem::path, std::string> XdgPaths::app_cache_dir() const {
  return joined(base("XDG_CACHE_HOME", ".cache"), kAppIdentifier);
}

// A failure of base() passes through both joins unchanged.
std::expected<std::filesystem::path, std::string> XdgPaths::app_log_dir() const {
  return joined(joined(base("XDG_STATE_HOME", ".local/state"), kAppIdentifier), "logs");
}

std::expected<std::filesystem::path, std::string> XdgPaths::download_dir() const {
  return base("XDG_DOWNLOAD_DIR", "Downloads");
}

std::filesystem::path database_path(const std::filesystem::path& data_dir) {
  return data_dir / kDatabaseFileName;
}

}  // namespace tessora::shell::dirs
