// The application configuration: identity, package information, the content security policy and the
// sections of the shell components that have one. Every value is fixed when the program is built (the update
// manifest URL and public key come from build settings); nothing here reads a file or the environment.
// All values are immutable; any thread may read them.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessora::shell::app_config {

inline constexpr std::string_view kProductName = "Tessora";
inline constexpr std::string_view kVersion = "0.3.9";
inline constexpr std::string_view kIdentifier = "cc.tessora.sync";

// The one policy of every page. It has no script-src: the asset server adds one with the pages' hashes.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self' ipc:; style-src 'self' 'unsafe-inline'; connect-src 'self' * ipc: ipc://localhost "
    "http://ipc.localhost plugin:notification; img-src 'self' data: *; font-src 'self' *;";

inline constexpr std::string_view kDeepLinkScheme = "tessora-sync";
inline constexpr std::string_view kDatabaseUrl = "sqlite:tasks.db";
inline constexpr std::string_view kEngineProgram = "binaries/aria2c";

// Semantic version: numeric major.minor.patch, optional "-pre-release" and "+build" parts.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // empty: none
  std::string build;        // empty: none; ignored by comparisons

  // Part by part as numbers; a version with a pre-release orders before the same version without one
  // (pre-release texts compare as texts).
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

// Parses "MAJOR.MINOR.PATCH[-pre][+build]"; nullopt for anything else (leading zeros, missing parts,
// numbers past 64 bits, empty pre-release or build part).
[[nodiscard]] std::optional<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string short_name;
};

struct SecuritySettings {
  std::string content_security_policy;
  bool policy_modification = true;  // the shell adds hashes and nonces to the served pages' policy
  bool freeze_prototype = false;
  bool isolation_frame = false;  // the page calls the bridge directly
  bool asset_protocol = false;   // no loading of local files by URL
};

// Sections of the components that have one; the others run with their defaults.
struct ComponentSettings {
  std::vector<std::string> sql_preload;        // database URLs opened while the shell is built
  std::vector<std::string> deep_link_schemes;  // URL schemes handed to the program
  std::vector<std::string> updater_endpoints;  // update manifest URLs
  std::string updater_pubkey;                  // Base64 of a minisign public-key file; empty: none set
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  PackageInfo package;
  SecuritySettings security;
  ComponentSettings components;
  std::string external_program;  // the download engine, placed beside the program by the package
};

// The configuration of this build. Performs no I/O.
[[nodiscard]] AppConfig build_app_config();

// JSON text (compact) of one component's section: "sql" {"preload":[...]}, "deep-link"
// {"desktop":{"schemes":[...]}}, "updater" {"endpoints":[...],"pubkey":...}; nullopt for every other name.
[[nodiscard]] std::optional<std::string> component_section_json(const AppConfig& config,
                                                                std::string_view component);

}  // namespace tessora::shell::app_config
