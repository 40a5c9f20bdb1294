// AWS Signature Version 4 (HMAC-SHA256): canonical requests, strings to sign, the Authorization header and
// query-string (presigned) authentication, for S3-style requests.
//
// Owns only the computation. The caller encodes the path once and passes it as `canonical_uri` (the same text
// goes into the URL); query parameters are passed raw and encoded here once, so the URL and the canonical
// query are the same text. It never logs: secrets, canonical requests and strings to sign stay in memory.
// All functions are pure and thread-safe.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/http.hpp"
#include "support/time.hpp"

namespace tessora::upload::s3 {

struct SigningCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty: long-term keys, no token is sent
};

struct QueryParam {
  std::string name;   // raw, not encoded
  std::string value;  // raw, not encoded; an empty value is written "name="
};

// Lower-case hex SHA-256 of the empty payload.
inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

// "20150830T123600Z" (whole seconds, UTC).
[[nodiscard]] std::string amz_date(support::UtcTime time);

// The parameters percent-encoded (RFC 3986 unreserved kept), sorted by encoded name then value, joined with
// "&": both the canonical query string and the URL's query.
[[nodiscard]] std::string canonical_query(std::span<const QueryParam> params);

struct CanonicalInput {
  std::string_view method;
  std::string_view canonical_uri;  // the encoded path exactly as sent, "/" for the root
  std::span<const QueryParam> query;
  std::span<const support::http::Header> headers;  // every header to sign (names in any case)
  std::string_view payload_hash;
};

// Lower-cased header names sorted and joined with ";".
[[nodiscard]] std::string signed_header_names(std::span<const support::http::Header> headers);

// method \n uri \n query \n canonical headers (name:trimmed value with inner blank runs collapsed, one per
// line) \n signed header names \n payload hash.
[[nodiscard]] std::string canonical_request(const CanonicalInput& input);

// "AWS4-HMAC-SHA256" \n amz date \n scope \n hex SHA-256 of the canonical request.
[[nodiscard]] std::string string_to_sign(std::string_view amz_date_text, std::string_view scope,
                                         std::string_view canonical_request_text);

// "20150830/us-east-1/service/aws4_request".
[[nodiscard]] std::string credential_scope(support::UtcTime time, std::string_view region,
                                           std::string_view service);

// Hex HMAC-SHA256 of the string to sign under the key derived from the secret, date, region and service.
[[nodiscard]] std::string signature(std::string_view secret, support::UtcTime time, std::string_view region,
                                    std::string_view service, std::string_view string_to_sign_text);

struct SigningContext {
  std::string_view region;
  std::string_view service = "s3";
  support::UtcTime time{};
};

// The value of the Authorization header for `input`:
// "AWS4-HMAC-SHA256 Credential=<key id>/<scope>, SignedHeaders=<names>, Signature=<hex>".
// REQUIRES: `input.headers` already holds host, x-amz-date and (with a token) x-amz-security-token, as sent.
[[nodiscard]] std::string authorization_header(const CanonicalInput& input,
                                               const SigningCredentials& credentials,
                                               const SigningContext& context);

// Query authentication: the full query text (the caller's parameters plus X-Amz-Algorithm, -Credential,
// -Date, -Expires, -SignedHeaders=host, -Security-Token when a token is held, and last -Signature), signed
// over the single header "host" with an unsigned payload.
[[nodiscard]] std::string presigned_query(std::string_view method, std::string_view canonical_uri,
                                          std::vector<QueryParam> query, std::string_view host,
                                          std::uint64_t expires_in, const SigningCredentials& credentials,
                                          const SigningContext& context);

}  // namespace tessora::upload::s3
