// Where an S3 request goes: the endpoint (the region's AWS endpoint, or AWS_ENDPOINT_URL_S3, then
// AWS_ENDPOINT_URL, as the AWS SDKs' default configuration reads them), the addressing style and the encoded
// path of a bucket and key.
//
// Owns the checks on bucket names and regions before they become part of a host name, and the one encoding of
// the object key in the path. Sends nothing, logs nothing. All functions are thread-safe (they read the
// environment but never change it).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tessora::upload::s3 {

struct Endpoint {
  std::string scheme;  // "http" or "https"
  std::string host;    // host name, IPv4 text or bracketed IPv6 text, lower case
  std::optional<std::uint16_t> port;
  std::string base_path;  // "" or a path prefix without trailing slash ("/s3")
  bool custom = false;    // taken from the environment rather than the region
};

// The endpoint for `region`: the environment override when set and not empty, else
// "https://s3.<region>.amazonaws.com". Fails with a reason when the override is not an http(s) URL with a
// host, or when the region is not a valid region name (1 to 63 of a-z, 0-9 and "-", starting with a letter or
// digit).
[[nodiscard]] std::expected<Endpoint, std::string> resolve_endpoint(std::string_view region);

// Parses an endpoint URL ("http://127.0.0.1:5000", "https://minio.example/s3"). Query and fragment are
// refused.
[[nodiscard]] std::expected<Endpoint, std::string> parse_endpoint(std::string_view url);

// True for names a request may carry: 3 to 63 of a-z, 0-9, "." and "-", starting and ending with a letter or
// a digit, no "..", and not shaped like an IPv4 address.
[[nodiscard]] bool is_valid_bucket_name(std::string_view bucket);

// Path-style ("host/bucket/key") for custom endpoints whose host is an IP address or "localhost", and for
// bucket names with a dot (they cannot match a TLS wildcard); virtual-hosted ("bucket.host/key") otherwise.
[[nodiscard]] bool uses_path_style(const Endpoint& endpoint, std::string_view bucket);

struct ObjectAddress {
  std::string host_header;  // "host" or "host:port" as sent and signed
  std::string path;         // encoded once: the URL path and the canonical URI
  std::string url_base;     // scheme://host_header + path (no query)
};

// The address of `key` in `bucket` (an empty key addresses the bucket). Every key byte but the unreserved
// ones and "/" is percent-encoded. Fails when the bucket name is not valid.
[[nodiscard]] std::expected<ObjectAddress, std::string> object_address(const Endpoint& endpoint,
                                                                       std::string_view bucket,
                                                                       std::string_view key);

}  // namespace tessora::upload::s3
