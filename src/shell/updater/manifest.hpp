// The update manifest the updater fetches, and the platform entry it takes from it.
//
// Format (JSON object; unknown members are ignored):
//   {"version": "0.3.10", "notes": "...", "pub_date": "2026-12-01T08:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://.../tessora-sync", "signature": "<Base64>"}}}
// `version` is a semantic version (see app_config::parse_semver); `notes` and `pub_date` are optional texts
// (shown as plain text, never as markup); `signature` is the Base64 of the minisign signature file of the
// package at `url`. Only `version` and the entry of the running platform are required.
//
// Plain functions, safe on any thread.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "shell/app_config/app_config.hpp"

namespace tessora::shell::updater {

struct PlatformEntry {
  std::string url;
  std::string signature;  // the signature file's text (decoded from Base64)
};

struct Manifest {
  std::string version_text;
  app_config::SemVer version;
  std::string notes;
  std::string pub_date;
  std::map<std::string, PlatformEntry, std::less<>> platforms;
};

// Parses a manifest. Fails with "invalid update manifest: <why>" (not JSON, no valid version, a platform
// entry without a text url or with a signature that is not Base64).
[[nodiscard]] std::expected<Manifest, std::string> parse_manifest(std::string_view json_text);

// The platform key of this build: "linux-" + the machine ("x86_64", "aarch64", "armv7", "i686").
[[nodiscard]] std::string_view platform_key();

}  // namespace tessora::shell::updater
