/*
 * Talks to Alibaba Cloud OSS over its REST interface, using temporary credentials and the header
 * signature of OSS version 1. A public operation builds a URL with object_url, a header set and a
 * signed resource string, then hands them to make_request, which retries attempt and refreshes the
 * credentials once when the store rejects them. Credentials, HTTP client, clocks and retry
 * settings live in a Shared block that clones hold in common, with the credential cache guarded by
 * its mutex. Replies are read by searching for XML markers, except for upload listings, which go
 * through the S3 reader. Presigned URLs are computed locally and send nothing to the store.
 */
#include "upload/oss/aliyun.hpp"

#include "upload/oss/s3/xml.hpp"

#include <algorithm>
#include <mutex>

#include "support/build_config.hpp"
#include "support/crypto.hpp"
#include "support/time.hpp"
#include "upload/oss/encoding.hpp"
#include "upload/oss/error_parser.hpp"

namespace tessora::upload {
namespace {

namespace http = support::http;

constexpr std::string_view kTarget = "sync_lib::upload::oss::aliyun";

// A DNS label of a bucket name: 3-63 of a-z 0-9 "-", not starting or ending with "-".
bool is_valid_bucket(std::string_view bucket) {
  // The length test has to stay first: front() and back() are undefined on an empty view, and the
  // short circuit keeps them from running on one.
  if (bucket.size() < 3 || bucket.size() > 63 || bucket.front() == '-' || bucket.back() == '-') return false;
  return std::all_of(bucket.begin(), bucket.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Region labels as they appear in "oss-<region>": 1-63 of a-z 0-9 "-", not starting or ending with "-".
bool is_valid_region(std::string_view region) {
  // As with buckets, the emptiness test must precede front() and back().
  if (region.empty() || region.size() > 63 || region.front() == '-' || region.back() == '-') return false;
  return std::all_of(region.begin(), region.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Text between the first `open` and the first `close` (may be empty); nullopt when either is missing or the
// closing marker begins before the opening one ends.
std::optional<std::string_view> element_text(std::string_view text, std::string_view open,
                                             std::string_view close) {
  // Both searches start at the beginning of the text, so callers that want one element out of
  // several must pass a view narrowed to it, as list_parts does with its part blocks.
  const auto start = text.find(open);
  const auto end = text.find(close);
  // Comparing against the end of the opening marker keeps the length below from wrapping around.
  // With a 6-character opening marker at 0 and the closing one at 9, the result is the 3
  // characters from 6 to 8.
  if (start == std::string_view::npos || end == std::string_view::npos || end < start + open.size())
    return std::nullopt;
  return text.substr(start + open.size(), end - start - open.size());
}

// Strips every leading and trailing quote, not just one pair, so text made only of quotes becomes
// empty. The result is a view into the argument and must not outlive it.
std::string_view trim_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

std::string_view trim_space(std::string_view text) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Unsigned decimal with an optional leading "+", within the range of T.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  // One plus sign is dropped; a lone "+" then counts as empty and is refused, as is a second sign.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const T digit = static_cast<T>(c - '0');
    // Tests before multiplying, so the value cannot wrap. For 32 bits and a value of 429496729,
    // digit 5 passes because (4294967295 - 5) / 10 is 429496729, while digit 6 lowers the limit to
    // 429496728 and is refused.
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

// An ETag header value readable as printable ASCII (space to tilde) or tab, without surrounding quotes.
std::optional<std::string> readable_etag(const http::Response& response) {
  auto value = response.headers.get("etag");
  if (!value || !is_visible_ascii(*value)) return std::nullopt;
  return std::string(trim_quotes(*value));
}

// Changes only A to Z, independent of the locale, so bytes outside ASCII pass through unaltered.
// The unsigned char parameter keeps such bytes from turning negative.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

// Adds "content-type" and the "x-oss-meta-" headers, refusing values and names that are not header text.
std::expected<void, CommandError> add_object_headers(HeaderMap& headers,
                                                     const std::optional<std::string>& content_type,
                                                     const ObjectMetadataMap* metadata) {
  if (content_type) {
    if (!http::is_valid_header_value(*content_type)) {
      return std::unexpected(CommandError::invalid_input("Content type is not a valid header value"));
    }
    headers.set("content-type", *content_type);
  }
  if (metadata != nullptr) {
    for (const auto& [name, value] : *metadata) {
      const std::string header = "x-oss-meta-" + lower(name);
      // The empty name needs its own test, because the prefix alone would still be a valid header
      // name. On a refusal the headers may already hold earlier entries; callers discard them
      // together with the error.
      if (name.empty() || !http::is_valid_header_name(header)) {
        return std::unexpected(
            CommandError::invalid_input("Metadata name is not a valid header name: " + name));
      }
      if (!http::is_valid_header_value(value)) {
        return std::unexpected(
            CommandError::invalid_input("Metadata value of " + name + " is not a valid header value"));
      }
      headers.set(header, value);
    }
  }
  return {};
}

// The view owns nothing: the shared buffer must be non-null and stay alive until the request that
// uses the view has returned.
std::span<const std::uint8_t> span_of(const SharedBytes& bytes) {
  return {bytes->data(), bytes->size()};
}

}  // namespace

std::string_view method_text(PresignMethod method) {
  switch (method) {
    case PresignMethod::Get:
      return "GET";
    case PresignMethod::Put:
      return "PUT";
    case PresignMethod::Post:
      return "POST";
    case PresignMethod::Delete:
      return "DELETE";
  }
  // Reached only for a value outside the enumeration; without it the function could end without
  // returning.
  return "GET";
}

// The static is initialised once, even with concurrent first calls, and each caller receives a
// copy of that one client.
http::Client make_oss_http_client() {
  // Never destroyed: runs may still be under way while the process ends.
  static const auto* shared = [] {
    http::ClientOptions options;
    options.connect_timeout = std::chrono::seconds(30);
    options.idle_timeout = std::chrono::seconds(90);
    return new http::Client(options);
  }();
  return *shared;
}

// Sets up the Shared block that later clones reuse. The STS provider must not be null, since the
// other methods dereference it without a test.
std::expected<std::unique_ptr<AliyunOssProvider>, CommandError> AliyunOssProvider::create(
    std::unique_ptr<StsProvider> sts_provider, ProviderClocks clocks, RetryConfig retry_config) {
  auto shared = std::make_shared<Shared>(retry_config, make_oss_http_client(), clocks);
  return std::unique_ptr<AliyunOssProvider>(
      new AliyunOssProvider(std::move(shared), std::move(sts_provider)));
}

AliyunOssProvider::AliyunOssProvider(std::shared_ptr<Shared> shared,
                                     std::unique_ptr<StsProvider> sts_provider)
    : shared_(std::move(shared)), sts_provider_(std::move(sts_provider)) {}

// The clone gets its own STS provider but the same Shared block, so a credential refresh made
// through one instance is seen by the others, and the mutex protects the cache across all of them.
std::unique_ptr<StorageProvider> AliyunOssProvider::clone_box() const {
  return std::unique_ptr<StorageProvider>(new AliyunOssProvider(shared_, sts_provider_->clone_box()));
}

// Goes straight to the STS source: it neither reads the shared cache nor stores the result there.
std::expected<StsCredentials, CommandError> AliyunOssProvider::get_credentials() const {
  return sts_provider_->get_credentials();
}

// Returns the cached credentials while needs_refresh accepts them, otherwise fetches and stores
// new ones. Every signing and URL step gets its credentials here, so an ordinary request normally
// costs no STS call.
std::expected<StsCredentials, CommandError> AliyunOssProvider::get_cached_credentials(
    std::stop_token stop) const {
  const support::UtcTime now = shared_->clocks.clock->now();
  {
    // A shared lock lets many requests read at once. It is released before the fetch, so a slow
    // STS call does not block other threads; several threads that find the cache stale may each
    // fetch, and the last to finish sets the cache.
    std::shared_lock lock(shared_->mutex);
    if (shared_->cached_credentials && !needs_refresh(*shared_->cached_credentials, now)) {
      return *shared_->cached_credentials;
    }
  }
  auto fresh = sts_provider_->get_credentials_until(std::move(stop));
  // A failed fetch leaves the cache as it was.
  if (!fresh) return fresh;
  {
    std::unique_lock lock(shared_->mutex);
    shared_->cached_credentials = *fresh;
    shared_->last_refresh = shared_->clocks.clock->now();
  }
  log::info(kTarget, "Updated OSS credentials cache for bucket: {}", fresh->bucket);
  return fresh;
}

// Empties both cache levels and then fetches through the normal path. The order matters:
// get_cached_credentials would return the rejected entry if the shared cache were still filled.
std::expected<void, CommandError> AliyunOssProvider::force_refresh_credentials(std::stop_token stop) const {
  log::info(kTarget, "Force refreshing OSS credentials due to authentication error");
  {
    // The lock must end with this block, because get_cached_credentials takes the same
    // non-recursive mutex again below.
    std::unique_lock lock(shared_->mutex);
    shared_->cached_credentials.reset();
    shared_->last_refresh.reset();
  }
  // The STS source's own cache would hand the rejected credentials back.
  sts_provider_->forget_cached();
  auto fresh = get_cached_credentials(std::move(stop));
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  return {};
}

// Puts the bucket in front of the host, using the endpoint if it is a complete URL and the region
// otherwise. The key is encoded here, while callers sign the unencoded key. An empty key yields
// the bucket root with a trailing slash, which list_multipart_uploads relies on.
std::expected<std::string, CommandError> AliyunOssProvider::object_url(std::string_view key,
                                                                       std::stop_token stop) const {
  auto credentials = get_cached_credentials(std::move(stop));
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  const StsCredentials& c = *credentials;
  // The bucket becomes part of the host name, so a character such as "/" or "." would change which
  // host is addressed.
  if (!is_valid_bucket(c.bucket)) {
    return std::unexpected(CommandError::config("Storage credentials name an invalid bucket: " + c.bucket));
  }
  std::string host;
  const std::string_view endpoint = c.endpoint;
  const bool has_scheme = (endpoint.size() >= 7 && endpoint.starts_with("http://")) ||
                          (endpoint.size() >= 8 && endpoint.starts_with("https://"));
  const auto sep = endpoint.find("://");
  if (has_scheme && endpoint.find("://", sep + 3) == std::string_view::npos) {
    host =
        std::string(endpoint.substr(0, sep)) + "://" + c.bucket + "." + std::string(endpoint.substr(sep + 3));
  } else {
    if (!is_valid_region(c.region)) {
      return std::unexpected(CommandError::config("Storage credentials name an invalid region: " + c.region));
    }
    host = "https://" + c.bucket + ".oss-" + c.region + "." + build::kOssEndpointDomain;
  }
  return host + "/" + encode_object_key(key);
}

// Tested as header text first, so a token with illegal characters ends as an authentication error
// and not as a malformed request.
std::expected<void, CommandError> AliyunOssProvider::add_security_token_header(HeaderMap& headers) const {
  auto credentials = get_cached_credentials();
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  if (!http::is_valid_header_value(credentials->security_token)) {
    return std::unexpected(CommandError::auth("Invalid security token: failed to parse header value"));
  }
  headers.set("x-oss-security-token", credentials->security_token);
  return {};
}

// Without an expiry this is the signature for an authorization header, as sign_request uses it;
// with one, in seconds since the epoch, it is the signature for a presigned URL.
std::expected<std::string, CommandError> AliyunOssProvider::sign_oss_v1(
    std::string_view verb, std::string_view resource, const HeaderMap& headers,
    std::optional<std::int64_t> expiry) const {
  auto credentials = get_cached_credentials();
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  return oss_authorization(*credentials, verb, resource, headers, expiry);
}

std::expected<HeaderMap, CommandError> AliyunOssProvider::sign_request(std::string_view verb,
                                                                       std::string_view resource,
                                                                       HeaderMap headers) const {
  // The token header must be in place before signing, because OSS version 1 signatures cover the
  // "x-oss-" headers. Adding or changing such a header afterwards makes the store reject the
  // request.
  if (auto token = add_security_token_header(headers); !token)
    return std::unexpected(std::move(token.error()));
  auto authorization = sign_oss_v1(verb, resource, headers, std::nullopt);
  if (!authorization) return std::unexpected(std::move(authorization.error()));
  if (!http::is_valid_header_value(*authorization)) {
    return std::unexpected(CommandError::auth("Invalid access key id: failed to parse header value"));
  }
  headers.set("authorization", std::move(*authorization));
  return headers;
}

// Sends one request and turns every outcome into a response with a success status or a
// CommandError. It is the unit that make_request repeats, so it must leave its arguments
// unchanged.
std::expected<http::Response, CommandError> AliyunOssProvider::attempt(
    std::string_view verb, std::string_view url, const HeaderMap& headers,
    std::optional<std::span<const std::uint8_t>> body, std::string_view resource, std::stop_token stop,
    bool once_without_stall) const {
  // Signed afresh, so that the token sent and the signature come from the same, current credentials.
  auto signed_headers = sign_request(verb, resource, headers);
  if (!signed_headers) return std::unexpected(std::move(signed_headers.error()));

  http::Request request;
  request.method = std::string(verb);
  request.url = std::string(url);
  for (const auto& [name, value] : signed_headers->items()) request.headers.push_back({name, value});
  // The request only refers to the caller's bytes, which therefore have to outlive the send.
  if (body) request.body = *body;
  if (!once_without_stall) request.stall_timeout = shared_->clocks.stall_timeout;

  auto response = shared_->client.send(request, stop);
  if (!response) {
    const http::HttpError& e = response.error();
    // in_body() has to be tested first, because status is dereferenced after it. A success status
    // with an unreadable body is reported as a transport failure: the store may have carried out
    // the request, but its answer is lost.
    if (!e.in_body() || (*e.status >= 200 && *e.status <= 299))
      return std::unexpected(CommandError::from_http_error(e.display()));
    // A failed reply whose body could not be read is judged with an empty body.
    return std::unexpected(oss_reply_error(static_cast<std::uint16_t>(*e.status), ""));
  }
  if (response->is_success()) return std::move(*response);

  // The reply text ends up in an error that make_request logs, so the token and the key secret are
  // removed from it first. The secrets are views into the local credentials, which must stay alive
  // until redaction is done.
  auto credentials = get_cached_credentials();
  std::vector<std::string_view> secrets;
  if (credentials) secrets = {credentials->security_token, credentials->access_key_secret};
  const std::string body_text = redact_oss_body(response->text(), secrets);
  return std::unexpected(oss_reply_error(static_cast<std::uint16_t>(response->status), body_text));
}

// Runs attempt under the retry policy and, after an authentication error, refreshes the
// credentials and runs the whole policy a second time. There is no third round: an error from the
// second is returned as it is.
std::expected<http::Response, CommandError> AliyunOssProvider::make_request(
    std::string_view verb, std::string_view url, const HeaderMap& headers,
    std::optional<std::span<const std::uint8_t>> body, std::string_view resource, std::stop_token stop,
    bool once_without_stall) const {
  // A local copy, so limiting the attempts here does not affect other requests that share the
  // configuration.
  RetryConfig retry = shared_->retry_config;
  if (once_without_stall) retry.max_attempts = 1;
  auto run = [&] {
    return retry_with_backoff(retry, *shared_->clocks.sleeper, stop, [&] {
      return attempt(verb, url, headers, body, resource, stop, once_without_stall);
    });
  };
  auto result = run();
  if (result) return result;

  const CommandError& error = result.error();
  log::info(kTarget, "make_request error: {}", error.debug());
  // Other errors have already used up their retries in the first round, and new credentials would
  // not help them. After a stop request the refresh is skipped too, so that cancelling does not
  // start another STS call.
  if (!is_auth_error(error) || stop.stop_requested()) return result;
  if (error.kind() == CommandError::Kind::StsTokenExpired) {
    log::info(kTarget, "STS token expired detected: {}, refreshing credentials and retrying",
              error.message());
  } else if (error.kind() == CommandError::Kind::StsToken) {
    log::info(kTarget, "STS token error detected: {}, refreshing credentials and retrying", error.message());
  } else {
    log::info(kTarget, "Authentication error detected, refreshing credentials and retrying");
  }
  if (auto refreshed = force_refresh_credentials(stop); !refreshed) {
    return std::unexpected(
        CommandError::auth("Failed to refresh credentials after auth error: " + refreshed.error().display()));
  }
  log::info(kTarget, "Credentials refreshed successfully, retrying request");
  // The new credentials take effect without rebuilding anything, since attempt signs the headers
  // again on each call. Even a request limited to one attempt is sent again here after an
  // authentication error.
  return run();
}

// Uses the injected clock, as the expiry checks do. The date is part of the signed text, so
// operations set it before signing.
std::string AliyunOssProvider::request_date() const {
  return support::format_http_date(shared_->clocks.clock->now());
}

std::expected<std::string, CommandError> AliyunOssProvider::initiate_multipart_upload(
    std::string_view key, const std::optional<std::string>& content_type, const ObjectMetadataMap* metadata,
    std::stop_token stop) const {
  auto url = object_url(key, stop);
  if (!url) return std::unexpected(std::move(url.error()));
  HeaderMap headers;
  headers.set("date", request_date());
  // Must come before signing, as the signature covers both the content type and the "x-oss-meta-"
  // headers.
  if (auto added = add_object_headers(headers, content_type, metadata); !added)
    return std::unexpected(added.error());
  // "uploads" is a sub-resource, so it appears in the signed resource as well as in the URL;
  // leaving it out of either would break the signature match.
  const std::string resource = "/" + std::string(key) + "?uploads";
  auto signed_headers = sign_request("POST", resource, std::move(headers));
  if (!signed_headers) return std::unexpected(std::move(signed_headers.error()));
  auto response = make_request("POST", *url + "?uploads", *signed_headers, std::nullopt, resource, stop);
  if (!response) return std::unexpected(std::move(response.error()));
  const std::string text = response->text();
  auto id = element_text(text, "<UploadId>", "</UploadId>");
  // A success status alone is not enough: without an id the caller could neither add parts nor
  // abort the upload.
  if (!id) return std::unexpected(CommandError::upload("Failed to parse upload ID"));
  return std::string(*id);
}

std::expected<UploadedPart, CommandError> AliyunOssProvider::upload_part(std::string_view key,
                                                                         std::string_view upload_id,
                                                                         std::uint32_t part_number,
                                                                         SharedBytes bytes,
                                                                         std::stop_token stop) const {
  // Passes a copy of bytes on purpose. Arguments are evaluated in unspecified order, so moving it
  // could empty the pointer before span_of reads it.
  return upload_part(key, upload_id, part_number, bytes, support::md5_sha256(span_of(bytes), false), stop);
}

// For callers that already hold the digests; only the MD5 is used here. The store checks the
// received bytes against it, so digests of other data make the part fail.
std::expected<UploadedPart, CommandError> AliyunOssProvider::upload_part(
    std::string_view key, std::string_view upload_id, std::uint32_t part_number, SharedBytes bytes,
    const PartDigests& digests, std::stop_token stop) const {
  auto url = object_url(key, stop);
  if (!url) return std::unexpected(std::move(url.error()));
  // Both parameters are signed sub-resources, so the same text goes into the URL and the resource.
  // Part 3 of upload "abc" gives "?partNumber=3&uploadId=abc".
  const std::string query =
      "?partNumber=" + std::to_string(part_number) + "&uploadId=" + std::string(upload_id);
  HeaderMap headers;
  headers.set("date", request_date());
  headers.set("content-length", std::to_string(bytes->size()));
  headers.set("content-md5", support::base64_encode(std::span<const std::uint8_t>(digests.md5)));
  const std::string resource = "/" + std::string(key) + query;
  auto signed_headers = sign_request("PUT", resource, std::move(headers));
  if (!signed_headers) return std::unexpected(std::move(signed_headers.error()));
  auto response = make_request("PUT", *url + query, *signed_headers, span_of(bytes), resource, stop);
  if (!response) return std::unexpected(std::move(response.error()));
  auto etag = readable_etag(*response);
  // The ETag is required later to complete the upload, so a stored part without a readable one
  // counts as failed.
  if (!etag) return std::unexpected(CommandError::upload("Missing ETag in response"));
  return UploadedPart{std::move(*etag), bytes->size(), part_number};
}

// Writes the part list as XML in the order given, without sorting; the store expects ascending
// part numbers, so callers have to pass them that way.
std::expected<std::string, CommandError> AliyunOssProvider::complete_multipart_upload(
    std::string_view key, std::string_view upload_id, std::vector<CompletedPart> parts,
    std::stop_token stop) const {
  auto url = object_url(key, stop);
  if (!url) return std::unexpected(std::move(url.error()));
  std::string body = "<CompleteMultipartUpload>";
  for (const CompletedPart& part : parts) {
    // Quotes are stripped and added again so that ETags with and without quotes both end up with
    // exactly one pair. upload_part and list_parts return them without.
    body += "<Part><PartNumber>" + std::to_string(part.part_number) + "</PartNumber><ETag>\"" +
            std::string(trim_quotes(part.etag)) + "\"</ETag></Part>";
  }
  body += "</CompleteMultipartUpload>";
  const std::string query = "?uploadId=" + std::string(upload_id);
  HeaderMap headers;
  headers.set("date", request_date());
  headers.set("content-type", "application/xml");
  headers.set("content-length", std::to_string(body.size()));
  const std::string resource = "/" + std::string(key) + query;
  auto signed_headers = sign_request("POST", resource, std::move(headers));
  if (!signed_headers) return std::unexpected(std::move(signed_headers.error()));
  // Once and without a stall limit: the store may work on it long; the caller settles an unclear outcome.
  auto response =
      make_request("POST", *url + query, *signed_headers, http::bytes_of(body), resource, stop, true);
  if (!response) return std::unexpected(std::move(response.error()));
  const std::string text = response->text();
  if (auto etag = element_text(text, "<ETag>", "</ETag>")) return std::string(trim_quotes(*etag));
  // A success reply without an ETag still counts as completed, and the caller gets the object's
  // URL in its place.
  return object_url(key);
}

// Any success status is enough and the reply body is ignored. Store errors, such as one for an
// unknown upload id, are passed on for the caller to judge.
std::expected<void, CommandError> AliyunOssProvider::abort_multipart_upload(std::string_view key,
                                                                            std::string_view upload_id,
                                                                            std::stop_token stop) const {
  auto url = object_url(key, stop);
  if (!url) return std::unexpected(std::move(url.error()));
  const std::string query = "?uploadId=" + std::string(upload_id);
  HeaderMap headers;
  headers.set("date", request_date());
  const std::string resource = "/" + std::string(key) + query;
  auto signed_headers = sign_request("DELETE", resource, std::move(headers));
  if (!signed_headers) return std::unexpected(std::move(signed_headers.error()));
  auto response = make_request("DELETE", *url + query, *signed_headers, std::nullopt, resource, stop);
  if (!response) return std::unexpected(std::move(response.error()));
  return {};
}

// Collects unfinished uploads page by page. The prefix matches the start of keys, so "a/b" also
// brings uploads of "a/bc", and a caller after one key has to compare the returned keys. An error
// on a later page discards what was gathered before.
std::expected<std::vector<OpenUpload>, CommandError> AliyunOssProvider::list_multipart_uploads(
    std::string_view prefix, std::stop_token stop) const {
  auto url = object_url("");
  if (!url) return std::unexpected(std::move(url.error()));
  std::vector<OpenUpload> out;
  std::optional<std::string> key_marker;
  std::optional<std::string> id_marker;
  // A bound on the pages: one object key has few uploads.
  for (int page = 0; page < 100; ++page) {
    std::string query = "?uploads&prefix=" + http::percent_encode(prefix);
    if (key_marker) query += "&key-marker=" + http::percent_encode(*key_marker);
    if (id_marker) query += "&upload-id-marker=" + http::percent_encode(*id_marker);
    HeaderMap headers;
    headers.set("date", request_date());
    // The prefix and the markers stay out of the signed resource, because OSS version 1 signs only
    // the "uploads" sub-resource here.
    const std::string resource = "/?uploads";
    auto signed_headers = sign_request("GET", resource, std::move(headers));
    if (!signed_headers) return std::unexpected(std::move(signed_headers.error()));
    auto response = make_request("GET", *url + query, *signed_headers, std::nullopt, resource, stop);
    if (!response) return std::unexpected(std::move(response.error()));
    auto listed = s3::read_list_uploads(response->text());
    if (!listed)
      return std::unexpected(CommandError::upload("Failed to parse upload listing: " + listed.error()));
    for (auto& u : listed->uploads) out.push_back({std::move(u.key), std::move(u.upload_id)});
    // A truncated page without a next key marker also ends the loop, since the following request
    // would fetch the same page again. Reaching the page bound returns what has been collected,
    // without an error.
    if (!listed->is_truncated || !listed->next_key_marker) break;
    key_marker = listed->next_key_marker;
    id_marker = listed->next_upload_id_marker;
  }
  return out;
}

// Fetches one page only. To read further, the caller passes next_part_number_marker back as
// part_number_marker while is_truncated is set.
std::expected<PartListing, CommandError> AliyunOssProvider::list_parts(
    std::string_view key, std::string_view upload_id, std::optional<std::uint32_t> max_parts,
    std::optional<std::uint32_t> part_number_marker, std::stop_token stop) const {
  auto url = object_url(key, stop);
  if (!url) return std::unexpected(std::move(url.error()));
  std::string query = "?uploadId=" + std::string(upload_id);
  // Taken before the paging parameters are appended: uploadId is a signed sub-resource, while
  // max-parts and part-number-marker are not, and signing them would cause a mismatch.
  const std::string resource = "/" + std::string(key) + query;
  if (max_parts) query += "&max-parts=" + std::to_string(*max_parts);
  if (part_number_marker) query += "&part-number-marker=" + std::to_string(*part_number_marker);
  HeaderMap headers;
  headers.set("date", request_date());
  auto signed_headers = sign_request("GET", resource, std::move(headers));
  if (!signed_headers) return std::unexpected(std::move(signed_headers.error()));
  auto response = make_request("GET", *url + query, *signed_headers, std::nullopt, resource, stop);
  if (!response) return std::unexpected(std::move(response.error()));

  const std::string text = response->text();
  const std::string_view reply = text;
  PartListing listing;
  listing.is_truncated = reply.find("<IsTruncated>true</IsTruncated>") != std::string_view::npos;
  if (auto marker = element_text(reply, "<NextPartNumberMarker>", "</NextPartNumberMarker>")) {
    // An empty or non-numeric marker becomes nullopt and does not fail the listing.
    listing.next_part_number_marker = parse_unsigned<std::uint32_t>(trim_space(*marker));
  }
  // Echoes the requested limit, or 1000 when none was given; the value in the reply is not read.
  listing.max_parts = max_parts.value_or(1000);
  const support::UtcTime now = shared_->clocks.clock->now();
  std::size_t from = 0;
  while (true) {
    // The closing bracket in the marker keeps it from matching the part number element, whose name
    // starts the same way.
    const auto start = reply.find("<Part>", from);
    if (start == std::string_view::npos) break;
    const auto end = reply.find("</Part>", start);
    // A last block without its end marker is dropped, and the parts before it are kept.
    if (end == std::string_view::npos) break;
    // The 7 is the length of the closing marker. With a block starting at 100 and its end marker
    // at 180, the block has 87 characters and the next search starts at 187.
    const std::string_view block = reply.substr(start, end + 7 - start);
    from = end + 7;
    PartInfo part;
    if (auto n = element_text(block, "<PartNumber>", "</PartNumber>")) {
      // A missing or unreadable number becomes 0, which is not a valid part number and sorts to
      // the front.
      part.part_number = parse_unsigned<std::uint32_t>(trim_space(*n)).value_or(0);
    }
    if (auto etag = element_text(block, "<ETag>", "</ETag>"))
      part.etag = std::string(trim_quotes(trim_space(*etag)));
    if (auto size = element_text(block, "<Size>", "</Size>")) {
      part.size = parse_unsigned<std::uint64_t>(trim_space(*size)).value_or(0);
    }
    // The current time stands in when the modification time is missing or cannot be parsed, so the
    // field always holds a value.
    part.last_modified = now;
    if (auto modified = element_text(block, "<LastModified>", "</LastModified>")) {
      if (auto parsed = support::parse_rfc3339(trim_space(*modified))) part.last_modified = *parsed;
    }
    listing.parts.push_back(std::move(part));
  }
  // Orders by part number whatever the order of the reply; parts with equal numbers keep their
  // order from it.
  std::stable_sort(listing.parts.begin(), listing.parts.end(),
                   [](const PartInfo& a, const PartInfo& b) { return a.part_number < b.part_number; });
  return listing;
}

// Stores the whole object in one request. The by-value bytes parameter holds a share of the buffer
// for the duration of the call, which keeps the body view valid across retries.
std::expected<std::string, CommandError> AliyunOssProvider::put_object(
    std::string_view key, SharedBytes bytes, const std::optional<std::string>& content_type,
    const ObjectMetadataMap* metadata, std::stop_token stop) const {
  auto url = object_url(key, stop);
  if (!url) return std::unexpected(std::move(url.error()));
  HeaderMap headers;
  headers.set("date", request_date());
  headers.set("content-length", std::to_string(bytes->size()));
  if (auto added = add_object_headers(headers, content_type, metadata); !added)
    return std::unexpected(added.error());
  const std::string resource = "/" + std::string(key);
  auto signed_headers = sign_request("PUT", resource, std::move(headers));
  if (!signed_headers) return std::unexpected(std::move(signed_headers.error()));
  auto response = make_request("PUT", *url, *signed_headers, span_of(bytes), resource, stop);
  if (!response) return std::unexpected(std::move(response.error()));
  // Unlike in upload_part, a missing ETag is no failure here, as no later step of the upload needs
  // it; the caller gets an empty string.
  return readable_etag(*response).value_or(std::string());
}

// Reads size, type and ETag from the reply headers. A reply to HEAD has no body, so an error from
// the store can be judged by its status only.
std::expected<ObjectMetadata, CommandError> AliyunOssProvider::head_object(std::string_view key,
                                                                           std::stop_token stop) const {
  auto url = object_url(key, stop);
  if (!url) return std::unexpected(std::move(url.error()));
  HeaderMap headers;
  headers.set("date", request_date());
  const std::string resource = "/" + std::string(key);
  auto signed_headers = sign_request("HEAD", resource, std::move(headers));
  if (!signed_headers) return std::unexpected(std::move(signed_headers.error()));
  auto response = make_request("HEAD", *url, *signed_headers, std::nullopt, resource, stop);
  if (!response) return std::unexpected(std::move(response.error()));
  ObjectMetadata meta;
  if (auto length = response->headers.get("content-length"))
    meta.size = parse_unsigned<std::uint64_t>(*length).value_or(0);
  if (auto type = response->headers.get("content-type"); type && is_visible_ascii(*type))
    meta.content_type = std::string(*type);
  meta.etag = readable_etag(*response);
  return meta;
}

// Success means the store answered with a success status; the reply is not inspected further.
std::expected<void, CommandError> AliyunOssProvider::delete_object(std::string_view key,
                                                                   std::stop_token stop) const {
  auto url = object_url(key, stop);
  if (!url) return std::unexpected(std::move(url.error()));
  HeaderMap headers;
  headers.set("date", request_date());
  const std::string resource = "/" + std::string(key);
  auto signed_headers = sign_request("DELETE", resource, std::move(headers));
  if (!signed_headers) return std::unexpected(std::move(signed_headers.error()));
  auto response = make_request("DELETE", *url, *signed_headers, std::nullopt, resource, stop);
  if (!response) return std::unexpected(std::move(response.error()));
  return {};
}

// Builds a URL that works without further headers until it expires. It may still contact the STS
// source when the cached credentials need a refresh.
std::expected<std::string, CommandError> AliyunOssProvider::presigned_url(std::string_view key,
                                                                          std::uint64_t expires_in,
                                                                          PresignMethod method) const {
  const auto now = std::chrono::floor<std::chrono::seconds>(shared_->clocks.clock->now());
  // Expires is an absolute time in whole seconds, not a duration: at 1700000000.9 with expires_in
  // 3600 it is 1700003600. The signature and the URL must carry this same number.
  const std::int64_t expiry = now.time_since_epoch().count() + static_cast<std::int64_t>(expires_in);
  auto credentials = get_cached_credentials();
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  // Temporary credentials: the token is a signed sub-resource of the URL, not a header.
  const std::string resource = "/" + std::string(key) + "?security-token=" + credentials->security_token;
  auto authorization = sign_oss_v1(method_text(method), resource, HeaderMap{}, expiry);
  if (!authorization) return std::unexpected(std::move(authorization.error()));
  auto url = object_url(key);
  if (!url) return std::unexpected(std::move(url.error()));
  std::string_view signature;
  // The authorization text has the form of a key id, a colon and the signature. A query signature
  // needs only the last part, so "OSS id:c2ln" yields "c2ln".
  if (const auto colon = authorization->find(':'); colon != std::string::npos) {
    signature = std::string_view(*authorization).substr(colon + 1);
    signature = signature.substr(0, signature.find(':'));
  }
  // The token is signed in raw form but encoded in the URL, since the store decodes the query
  // before checking. The signature is base64 and may contain "+", "/" and "=", which need encoding
  // as well.
  return *url + "?OSSAccessKeyId=" + url_encode(credentials->access_key_id) +
         "&Expires=" + std::to_string(expiry) + "&Signature=" + url_encode(signature) +
         "&security-token=" + url_encode(credentials->security_token);
}

}  // namespace tessora::upload
