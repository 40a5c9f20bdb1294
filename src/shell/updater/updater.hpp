// The shell's updater: asks the configured manifest for a newer version, downloads that version's package
// for this platform with progress, verifies its minisign signature against the configured key and installs
// it over the running program (install.hpp).
//
// Rules it keeps: manifest and package addresses must be https (http://127.0.0.1 only when the options
// allow it, which only test-hook builds do); a version is newer only when it orders after the running one
// part by part as numbers (0.3.10 > 0.3.9); a package that fails verification is deleted at once and is
// never made executable or run; install takes only a package that finished downloading and verified, and
// checks the copy it puts in place once more.
//
// Thread safety: every member may be called from any thread. One download runs at a time; check, download
// and install block the calling thread (never call them on the GTK main thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "shell/app_config/app_config.hpp"
#include "shell/updater/manifest.hpp"
#include "shell/updater/minisign.hpp"
#include "support/http.hpp"

namespace tessora::shell::updater {

// A download that receives no data for this long ends with an error.
inline constexpr std::chrono::seconds kDownloadStallLimit{30};

struct UpdaterOptions {
  std::vector<std::string> endpoints;  // manifest URLs, tried in order
  std::string pubkey;                  // Base64 of a minisign public-key file
  app_config::SemVer current_version;
  std::string platform{platform_key()};
  std::filesystem::path download_dir;  // packages wait here between download and install
  std::filesystem::path program;       // the file an install replaces
  bool allow_loopback_http = false;    // accept http://127.0.0.1 addresses (test-hook builds only)
  std::chrono::seconds stall_limit{kDownloadStallLimit};
  support::http::Client client;
};

// The options of this build's configuration, for the running program, keeping packages under `cache_dir`.
// Test-hook builds also read TESSORA_UPDATE_URL (the one manifest address; http://127.0.0.1 then allowed),
// TESSORA_UPDATE_PUBKEY, TESSORA_UPDATE_PROGRAM (the file an install replaces) and
// TESSORA_UPDATE_STALL_SECONDS (the stall limit of a download).
[[nodiscard]] std::expected<UpdaterOptions, std::string> options_from_config(
    const app_config::AppConfig& config, const std::filesystem::path& cache_dir);

// What a check offers: the manifest's version, release date and notes (plain texts), and whether this
// installation can take it (false: the program's file cannot be replaced here, for example a package
// installed for all users; its package manager updates it).
struct UpdateInfo {
  std::string version;
  std::string date;
  std::string body;
  bool installable = true;
};

struct Progress {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;  // none when the reply announced no length (or 0)
};

class Updater {
 public:
  explicit Updater(UpdaterOptions options);
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // The update the manifest offers for this platform when its version is newer than the running one;
  // nullopt when it is not (or the manifest has no entry for this platform). The offer is kept for
  // download. Fails with the reason (no key configured, address refused, request, status, manifest).
  [[nodiscard]] std::expected<std::optional<UpdateInfo>, std::string> check(std::stop_token stop = {});

  // Downloads the offered package, reporting progress (first with 0 bytes, then as bytes arrive, last with
  // everything), and verifies it. Fails with "no update to download", "an update download is already
  // running", the install check's reason (nothing is downloaded for a program that cannot be replaced),
  // "update download stalled: no data for N s", the request's failure or the verification's reason; a
  // failed package is deleted.
  [[nodiscard]] std::expected<void, std::string> download(
      const std::function<void(const Progress&)>& progress, std::stop_token stop = {});

  // Puts the downloaded package in place of the program. Fails with "no downloaded update to install" or
  // the install's reason (install.hpp). Returns the program file a restart must execute.
  [[nodiscard]] std::expected<std::filesystem::path, std::string> install();

  [[nodiscard]] const UpdaterOptions& options() const { return options_; }

 private:
  struct Offer {
    std::string version;
    PlatformEntry entry;
  };
  struct Downloaded {
    std::string version;
    std::filesystem::path file;
    Signature signature;
  };

  [[nodiscard]] std::expected<void, std::string> check_address(const std::string& url) const;

  UpdaterOptions options_;
  std::mutex mutex_;
  std::optional<Offer> offer_;
  std::optional<Downloaded> downloaded_;
  bool downloading_ = false;
};

}  // namespace tessora::shell::updater
