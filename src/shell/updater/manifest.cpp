/*
 * Turns the text of an update manifest into a Manifest, or into one error text for the first
 * problem found. Parsing goes top down: JSON, version, optional texts, then the platform entries;
 * a failure at any step returns at once, so a caller gets no half-filled result. Package addresses
 * are only checked to be texts here; Updater tests their scheme before it uses them.
 */
#include "shell/updater/manifest.hpp"

#include "support/crypto.hpp"
#include "support/json.hpp"

namespace tessora::shell::updater {
namespace {

std::unexpected<std::string> invalid(std::string_view why) {
  return std::unexpected("invalid update manifest: " + std::string(why));
}

// The text member `key`: empty when absent or null; nullptr result when it has another kind.
const std::string* optional_text(const json::Value& object, std::string_view key, bool& bad) {
  static const std::string kEmpty;
  const json::Value* v = object.find(key);
  if (v == nullptr || v->is_null()) return &kEmpty;
  // Sets bad but does not clear it, and still returns a valid pointer, so the caller must test bad
  // before it relies on the text.
  if (v->kind() != json::Kind::String) {
    bad = true;
    return &kEmpty;
  }
  return &v->as_string();
}

}  // namespace

std::expected<Manifest, std::string> parse_manifest(std::string_view json_text) {
  auto parsed = json::parse(json_text);
  if (!parsed) return invalid(parsed.error().text());
  const json::Value& root = *parsed;
  if (root.kind() != json::Kind::Object) return invalid("expected a JSON object");

  Manifest m;
  const json::Value* version = root.find("version");
  if (version == nullptr || version->kind() != json::Kind::String) return invalid("no version text");
  auto semver = app_config::parse_semver(version->as_string());
  if (!semver) return invalid("version " + json::quote(version->as_string()) + " is not a semantic version");
  m.version_text = version->as_string();
  m.version = *semver;

  bool bad = false;
  m.notes = *optional_text(root, "notes", bad);
  if (bad) return invalid("notes is not a text");
  m.pub_date = *optional_text(root, "pub_date", bad);
  if (bad) return invalid("pub_date is not a text");

  const json::Value* platforms = root.find("platforms");
  // Absent and null both leave the map empty without an error; Updater::check reports the lack of
  // a package once the version proves newer.
  if (platforms != nullptr && !platforms->is_null()) {
    if (platforms->kind() != json::Kind::Object) return invalid("platforms is not an object");
    // Entries for other machines are checked too: one malformed entry rejects the whole manifest.
    for (const json::Member& member : platforms->members()) {
      const json::Value& entry = *member.value;
      const json::Value* url = entry.find("url");
      const json::Value* signature = entry.find("signature");
      if (url == nullptr || url->kind() != json::Kind::String) {
        return invalid("platform " + member.key + " has no url text");
      }
      if (signature == nullptr || signature->kind() != json::Kind::String) {
        return invalid("platform " + member.key + " has no signature text");
      }
      // Removes the outer Base64 layer only; parse_signature splits the text into lines and
      // decodes those when a download starts.
      auto text = support::base64_decode(signature->as_string());
      if (!text) return invalid("signature of platform " + member.key + ": " + text.error());
      m.platforms[member.key] = PlatformEntry{url->as_string(), std::string(text->begin(), text->end())};
    }
  }
  return m;
}

std::string_view platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__arm__)
  return "linux-armv7";
#elif defined(__i386__)
  return "linux-i686";
#else
#error "no update platform key for this machine"
#endif
}

}  // namespace tessora::shell::updater
