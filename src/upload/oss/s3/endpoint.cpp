/*
 * Turns a region, a bucket and a key into the host, path and URL of a request. resolve_endpoint
 * picks the base address, handing an environment override to parse_endpoint, and object_address
 * joins bucket and key onto it in the style uses_path_style selects. Names are checked before they
 * are put into a host, so text that could change the URL's structure is refused. Failures come
 * back as short reasons without the offending text.
 */
#include "upload/oss/s3/endpoint.hpp"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cstdlib>

#include "support/http.hpp"

namespace tessora::upload::s3 {
namespace {

bool is_lower_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The region ends up as a label of the endpoint host, and S3Client also puts it in the signing
// scope. Dots, slashes and upper case are refused.
bool is_valid_region(std::string_view region) {
  if (region.empty() || region.size() > 63 || !is_lower_alnum(region.front())) return false;
  for (char c : region) {
    if (!is_lower_alnum(c) && c != '-') return false;
  }
  return true;
}

bool looks_like_ipv4(std::string_view text) {
  int dots = 0;
  for (char c : text) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset, which lets resolve_endpoint fall through to the next
  // source.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

bool is_valid_host(std::string_view host) {
  if (host.empty()) return false;
  // Brackets mark an IPv6 literal. Only its characters are checked, not its grammar.
  if (host.front() == '[') {
    if (host.back() != ']' || host.size() < 3) return false;
    for (char c : host.substr(1, host.size() - 2)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    }
    return true;
  }
  for (char c : host) {
    if (!is_lower_alnum(c) && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

std::expected<Endpoint, std::string> parse_endpoint(std::string_view url) {
  Endpoint out;
  out.custom = true;
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::unexpected(fmt::format("endpoint URL has no scheme"));
  std::string scheme(url.substr(0, sep));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https")
    return std::unexpected("endpoint URL scheme must be http or https");
  out.scheme = scheme;
  std::string_view rest = url.substr(sep + 3);
  // Checked on everything after the scheme, before the path is split off, so these characters are
  // refused in the path as well.
  if (rest.find_first_of("?#@") != std::string_view::npos) {
    return std::unexpected("endpoint URL must not carry user info, a query or a fragment");
  }
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    std::string_view path = rest.substr(slash);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    out.base_path = std::string(path);
  }
  std::string_view host = authority;
  const auto close = authority.rfind(']');
  const auto colon = authority.rfind(':');
  // A colon starts a port only when it follows the closing bracket. "[::1]:5000" splits at the
  // last colon, while in "[::1]" the last colon lies inside the brackets and the whole text stays
  // the host.
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    host = authority.substr(0, colon);
    const auto port_text = authority.substr(colon + 1);
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The number must fill the whole text, so "80x" and an empty port fail. The upper bound keeps
    // the cast to 16 bits from truncating.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535) {
      return std::unexpected("endpoint URL has an invalid port");
    }
    out.port = static_cast<std::uint16_t>(port);
  }
  out.host = std::string(host);
  for (char& c : out.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!is_valid_host(out.host)) return std::unexpected("endpoint URL has an invalid host");
  return out;
}

std::expected<Endpoint, std::string> resolve_endpoint(std::string_view region) {
  // Checked even when an override supplies the host, because the region is still signed. A
  // malformed override is an error and does not fall back to AWS.
  if (!is_valid_region(region)) return std::unexpected("invalid region name");
  if (auto url = env_value("AWS_ENDPOINT_URL_S3")) return parse_endpoint(*url);
  if (auto url = env_value("AWS_ENDPOINT_URL")) return parse_endpoint(*url);
  Endpoint out;
  out.scheme = "https";
  out.host = fmt::format("s3.{}.amazonaws.com", region);
  return out;
}

bool is_valid_bucket_name(std::string_view bucket) {
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  if (!is_lower_alnum(bucket.front()) || !is_lower_alnum(bucket.back())) return false;
  for (std::size_t i = 0; i < bucket.size(); ++i) {
    const char c = bucket[i];
    if (!is_lower_alnum(c) && c != '-' && c != '.') return false;
    // Reading i - 1 stays in range: the first character was already required to be a letter or
    // digit, so a dot has i of at least 1.
    if (c == '.' && bucket[i - 1] == '.') return false;
  }
  return !looks_like_ipv4(bucket);
}

bool uses_path_style(const Endpoint& endpoint, std::string_view bucket) {
  if (bucket.find('.') != std::string_view::npos) return true;
  if (!endpoint.custom) return false;
  return endpoint.host == "localhost" || endpoint.host.front() == '[' || looks_like_ipv4(endpoint.host);
}

std::expected<ObjectAddress, std::string> object_address(const Endpoint& endpoint, std::string_view bucket,
                                                         std::string_view key) {
  if (!is_valid_bucket_name(bucket)) return std::unexpected("invalid bucket name");
  ObjectAddress out;
  const std::string port = endpoint.port ? fmt::format(":{}", *endpoint.port) : std::string();
  const std::string encoded_key = support::http::percent_encode(key, /*keep_slash=*/true);
  if (uses_path_style(endpoint, bucket)) {
    out.host_header = endpoint.host + port;
    // A bucket request (no key) names the bucket alone, as the SDKs send it.
    out.path = endpoint.base_path + "/" + std::string(bucket) + (key.empty() ? "" : "/" + encoded_key);
  } else {
    out.host_header = std::string(bucket) + "." + endpoint.host + port;
    out.path = endpoint.base_path + "/" + encoded_key;
  }
  out.url_base = endpoint.scheme + "://" + out.host_header + out.path;
  return out;
}

}  // namespace tessora::upload::s3
