/*
 * Builds the Authorization value in three steps: canonical_oss_headers flattens the x-oss-
 * headers, oss_string_to_sign places them among the fixed lines, and oss_authorization signs the
 * result with the secret. The headers signed must be the ones sent, because the server computes
 * the same text from the request it receives.
 */
#include "upload/oss/oss_signature.hpp"

#include <algorithm>

#include "support/crypto.hpp"

namespace tessora::upload {

// Rebuilds the list in one pass: a:1, b:2, a:3 with a set to 9 becomes a:9, b:2. The name is
// copied inside the loop because later items are still compared with it.
void HeaderMap::set(std::string name, std::string value) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(items_.size() + 1);
  bool placed = false;
  for (auto& item : items_) {
    if (item.first != name) {
      out.push_back(std::move(item));
    } else if (!placed) {
      out.emplace_back(name, std::move(value));
      placed = true;
    }
  }
  if (!placed) out.emplace_back(std::move(name), std::move(value));
  items_ = std::move(out);
}

void HeaderMap::add(std::string name, std::string value) {
  items_.emplace_back(std::move(name), std::move(value));
}

// Compares names exactly, so lookups rely on lower-case names. The returned view points into the
// map and must not be used after the map changes.
std::optional<std::string_view> HeaderMap::first(std::string_view name) const {
  for (const auto& [n, v] : items_) {
    if (n == name) return std::string_view(v);
  }
  return std::nullopt;
}

bool is_visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

std::string canonical_oss_headers(const HeaderMap& headers) {
  std::vector<std::pair<std::string, std::string_view>> kept;
  for (const auto& [name, value] : headers.items()) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    if (lower.starts_with("x-oss-") && is_visible_ascii(value)) kept.emplace_back(std::move(lower), value);
  }
  // The stable sort keeps repeated names in the order they were added, one line each.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : kept) {
    out += name;
    out += ':';
    out += value;
    out += '\n';
  }
  return out;
}

std::string oss_string_to_sign(std::string_view verb, std::string_view bucket, std::string_view resource,
                               const HeaderMap& headers, std::optional<std::int64_t> expiry) {
  auto line = [&](std::string_view name) {
    auto value = headers.first(name);
    // A missing or unprintable value still leaves its empty line, which keeps the later fields in
    // their positions.
    return value && is_visible_ascii(*value) ? std::string(*value) : std::string();
  };
  std::string out(verb);
  out += '\n';
  out += line("content-md5");
  out += '\n';
  out += line("content-type");
  out += '\n';
  out += expiry ? std::to_string(*expiry) : line("date");
  out += '\n';
  out += canonical_oss_headers(headers);
  out += '/';
  out += bucket;
  // No slash is added in between, so the resource brings its own: bucket b with resource /k ends
  // the text with /b/k.
  out += resource;
  return out;
}

std::string oss_authorization(const StsCredentials& credentials, std::string_view verb,
                              std::string_view resource, const HeaderMap& headers,
                              std::optional<std::int64_t> expiry) {
  const std::string to_sign = oss_string_to_sign(verb, credentials.bucket, resource, headers, expiry);
  const support::Bytes mac = support::hmac_sha1(credentials.access_key_secret, to_sign);
  // The 20 raw HMAC bytes are encoded, not their hex form, giving 28 characters.
  return "OSS " + credentials.access_key_id + ":" +
         support::base64_encode(std::span<const std::uint8_t>(mac));
}

}  // namespace tessora::upload
