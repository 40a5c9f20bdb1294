/*
 * Turns a directory look-up into a private directory, and an organisation id into the path of a
 * session file inside it. aria2_session_path checks the id, lets ensure_app_dir prepare the data
 * directory, then creates the file if nothing has its name. startup_org_id applies the same id
 * check to stored values, so whatever it returns is accepted by aria2_session_path later. Callers
 * receive short error texts for directory failures, while the system's own detail goes to the log.
 */
#include "aria2/session_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "support/debug_quote.hpp"
#include "support/log.hpp"
#include "support/private_files.hpp"

namespace tessora::aria2 {
namespace {

constexpr std::string_view kTarget = "sync_lib::utils";
constexpr std::size_t kMaxOrgIdLength = 64;

// "Exists" in the sense of the session files: something is there whose metadata can be read.
bool has_metadata(const std::filesystem::path& path) {
  // lstat looks at a link itself, so a dangling link counts as present and nothing is created in
  // its place.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::expected<std::filesystem::path, std::string> ensure_app_dir(
    const std::expected<std::filesystem::path, std::string>& lookup, std::string_view label) {
  if (!lookup) {
    log::error(kTarget, "Could not determine app {} directory: {}", label, lookup.error());
    return std::unexpected(fmt::format("Could not get app {} directory", label));
  }
  const std::filesystem::path& dir = *lookup;
  if (!has_metadata(dir)) {
    std::error_code create_ec;
    std::filesystem::create_directories(dir, create_ec);
    if (create_ec) {
      log::error(kTarget, "Failed to create {} directory: {}", label, create_ec.message());
      return std::unexpected(fmt::format("Failed to create {} directory", label));
    }
    log::info(kTarget, "Created {} directory: {}", label, support::debug_path(dir));
  }
  // Owner-only, also for what older versions left readable by others.
  if (auto fixed = support::make_private(dir); !fixed) {
    log::warn(kTarget, "Could not make the {} directory private: {}", label, fixed.error());
  }
  log::info(kTarget, "{} directory: {}", label, support::debug_path(dir));
  return dir;
}

bool is_valid_org_id(std::string_view org_id) {
  // The limit and the character set together keep the id inside one file name: with no '/' or '.',
  // it cannot lead out of the data directory.
  if (org_id.size() > kMaxOrgIdLength) return false;
  for (const char c : org_id) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::expected<std::filesystem::path, std::string> aria2_session_path(const support::AppHandle& app,
                                                                     std::string_view org_id) {
  if (!is_valid_org_id(org_id)) return std::unexpected(std::string(kInvalidOrgIdMessage));
  auto dir = ensure_app_dir(app.app_data_dir(), "app data");
  if (!dir) return std::unexpected(dir.error());

  // An empty id passes the check and gives "aria2-.session"; "42" gives "aria2-42.session".
  std::filesystem::path path = *dir / fmt::format("aria2-{}.session", org_id);
  log::info(kTarget, "aria2 data path: {}", support::debug_path(path));
  if (!has_metadata(path)) {
    log::info(kTarget, "aria2 data path not exists, creating file");
    // O_EXCL: a file that appeared since the check (another switch, another instance) is kept as it is.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) {
      return std::unexpected(
          fmt::format("Failed to create aria2.session file: {}", std::system_category().message(errno)));
    }
    if (fd >= 0) ::close(fd);
  }
  return path;
}

std::string startup_org_id(std::span<const json::Value* const> stores) {
  for (const json::Value* store : stores) {
    if (store == nullptr) continue;
    const json::Value* token = store->find("requestToken");
    const json::Value* org = token != nullptr ? token->find("orgId") : nullptr;
    // A store without a text orgId only passes the turn to the next one. A text that fails the
    // check below ends the search with "0", even if a later store holds a usable id.
    if (org == nullptr || org->kind() != json::Kind::String) continue;
    if (!is_valid_org_id(org->as_string())) {
      log::warn(kTarget, "stored orgId cannot name a session file, using \"0\"");
      return "0";
    }
    return org->as_string();
  }
  return "0";
}

}  // namespace tessora::aria2
