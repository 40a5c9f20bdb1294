/*
 * Gathers the header's constants and the build's update settings into one AppConfig and writes
 * single sections of it as JSON text. The version text passes through parse_semver on the way,
 * which peels off the build part, then the pre-release, and reads the three numbers from what is
 * left. The functions keep no state between calls.
 */
#include "shell/app_config/app_config.hpp"

#include <charconv>
#include <cstdlib>

#include "support/build_config.hpp"
#include "support/json.hpp"

namespace tessora::shell::app_config {
namespace {

// Takes plain digits: from_chars accepts neither a sign nor a leading blank for an unsigned type.
// "0" passes, "07" does not.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow shows in ec, trailing characters show in end; either one refuses the number.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Empty identifiers are caught through their dots: a leading dot, a trailing dot or two in a row
// each leave one, as in "rc..1".
bool valid_identifiers(std::string_view text) {
  if (text.empty() || text.front() == '.' || text.back() == '.' ||
      text.find("..") != std::string_view::npos) {
    return false;
  }
  for (char c : text) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

void write_list(json::Writer& w, const std::vector<std::string>& items) {
  w.begin_array();
  for (const std::string& item : items) w.string(item);
  w.end_array();
}

}  // namespace

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // Reached with equal numbers. When exactly one side has a pre-release, the side without it is
  // the greater, so 1.0.0-rc is less than 1.0.0.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  return a.pre_release.compare(b.pre_release) <=> 0;
}

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // The build part is cut first because it may hold a hyphen itself: in "1.2.3+a-b" the hyphen
  // must not start a pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(v.build)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(text.substr(dash + 1));
    if (!valid_identifiers(v.pre_release)) return std::nullopt;
    text = text.substr(0, dash);
  }
  const auto dot1 = text.find('.');
  const auto dot2 = dot1 == std::string_view::npos ? dot1 : text.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return std::nullopt;
  const auto major = parse_number(text.substr(0, dot1));
  const auto minor = parse_number(text.substr(dot1 + 1, dot2 - dot1 - 1));
  const auto patch = parse_number(text.substr(dot2 + 1));
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

AppConfig build_app_config() {
  const std::optional<SemVer> version = parse_semver(kVersion);
  if (!version) std::abort();  // fixed text; cannot happen
  AppConfig c;
  c.product_name = kProductName;
  c.version = kVersion;
  c.identifier = kIdentifier;
  c.package = {std::string(kProductName), *version, "you", "Tessora Sync", "sync"};
  c.security.content_security_policy = kContentSecurityPolicy;
  c.components.sql_preload = {std::string(kDatabaseUrl)};
  c.components.deep_link_schemes = {std::string(kDeepLinkScheme)};
  c.components.updater_endpoints = {build::kUpdateUrl};
  c.components.updater_pubkey = build::kUpdatePublicKey;
  c.external_program = kEngineProgram;
  return c;
}

std::optional<std::string> component_section_json(const AppConfig& config, std::string_view component) {
  json::Writer w;
  if (component == "sql") {
    w.begin_object().key("preload");
    write_list(w, config.components.sql_preload);
    w.end_object();
  } else if (component == "deep-link") {
    w.begin_object().key("desktop").begin_object().key("schemes");
    write_list(w, config.components.deep_link_schemes);
    w.end_object().end_object();
  } else if (component == "updater") {
    w.begin_object().key("endpoints");
    write_list(w, config.components.updater_endpoints);
    w.key("pubkey").string(config.components.updater_pubkey);
    w.end_object();
  } else {
    return std::nullopt;
  }
  return w.take();
}

}  // namespace tessora::shell::app_config
