/*
 * Performs S3 operations over HTTP with signed requests, one method per operation. Each sending
 * method fills a Prepared and passes it to send, which resolves the address, signs, transmits,
 * classifies failures and repeats the transient ones; the method then reads its result from the
 * reply's headers or XML. Presigning takes the same address and credentials but only builds a URL.
 * Failures of every stage are returned as S3Failure, whose kind decides whether send may repeat
 * the request. The methods are const and keep no state between calls apart from the configuration
 * they share.
 */
#include "upload/oss/s3/s3_client.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <charconv>
#include <random>

#include "support/crypto.hpp"
#include "support/debug_quote.hpp"
#include "support/redact.hpp"
#include "upload/oss/s3/endpoint.hpp"

namespace tessora::upload::s3 {
namespace {

using support::http::Header;
namespace http = support::http;

// Seven days in seconds: 7 * 24 * 3600 = 604800. The limit itself is accepted by expires_in, and
// 604801 is refused.
constexpr std::uint64_t kMaxPresignSeconds = 604800;

// Builds a failure that has no service reply behind it. Failures answered by the store go through
// service_failure, which fills the display and the service fields.
S3Failure failure(FailureKind kind, std::string_view detail) {
  S3Failure f;
  f.kind = kind;
  f.detail = std::string(detail);
  return f;
}

// A view over the caller's bytes, without a copy. The bytes must outlive every use of the returned
// text.
std::string_view text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Header names are case-insensitive in HTTP, so head_object uses this to find the metadata prefix.
// The casts to unsigned char are needed because tolower is undefined for negative values.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// The detail of a cancelled request. Failure details never carry the URL: its host, port or key may hold
// digits such as "403" that the provider's classification looks for.
constexpr std::string_view kCancelled = "request cancelled";

// Error codes the client knows for an operation; their display is the code and the message.
bool is_modelled(std::string_view operation, std::string_view code) {
  if (operation == "PutObject") {
    return code == "EncryptionTypeMismatch" || code == "InvalidRequest" || code == "InvalidWriteOffset" ||
           code == "TooManyParts";
  }
  if (operation == "HeadObject") return code == "NotFound";
  if (operation == "AbortMultipartUpload") return code == "NoSuchUpload";
  return false;
}

// A code not listed for the operation shows only the code and drops the message. For PutObject,
// "InvalidRequest" with message "bad" gives "InvalidRequest: bad", whereas "AccessDenied" gives
// "unhandled error (AccessDenied)".
std::string service_display(std::string_view operation, const ServiceError& error) {
  if (!error.code) return "unhandled error";
  if (is_modelled(operation, *error.code)) {
    return error.message ? *error.code + ": " + *error.message : *error.code;
  }
  return "unhandled error (" + *error.code + ")";
}

// Bodiless replies (HEAD) carry their meaning in the status only.
std::optional<std::string> code_from_status(int status) {
  switch (status) {
    case 400:
      return "BadRequest";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "NotFound";
    default:
      return std::nullopt;
  }
}

S3Failure service_failure(std::string_view operation, ServiceError error) {
  S3Failure f;
  f.kind = FailureKind::Service;
  // The display is built before the error is moved into the failure, since it reads the code and
  // message. Reversing the two steps would read moved-from strings.
  f.display = service_display(operation, error);
  f.service = std::move(error);
  return f;
}

// Codes that make a service failure worth repeating whatever its status. The match is exact and
// case-sensitive.
bool is_transient_code(std::string_view code) {
  static constexpr std::array<std::string_view, 18> kCodes = {"Throttling",
                                                              "ThrottlingException",
                                                              "ThrottledException",
                                                              "RequestThrottledException",
                                                              "TooManyRequestsException",
                                                              "ProvisionedThroughputExceededException",
                                                              "TransactionInProgressException",
                                                              "RequestLimitExceeded",
                                                              "BandwidthLimitExceeded",
                                                              "LimitExceededException",
                                                              "RequestThrottled",
                                                              "SlowDown",
                                                              "PriorRequestNotComplete",
                                                              "EC2ThrottledException",
                                                              "RequestTimeout",
                                                              "RequestTimeoutException",
                                                              "InternalError",
                                                              "ServiceUnavailable"};
  for (auto c : kCodes) {
    if (c == code) return true;
  }
  return false;
}

// Decides whether send may repeat a request. It judges only the failure; the attempt limit, the
// stop token and once_without_stall are applied by send.
bool is_transient(const S3Failure& f) {
  switch (f.kind) {
    case FailureKind::Timeout:
    // Response here means the reply broke off while its body was being read. The methods also
    // report unreadable XML as Response, but they do so after send has returned, so that is not
    // repeated.
    case FailureKind::Response:
      return true;
    case FailureKind::Dispatch:
      // A cancelled request shares the Dispatch kind with connection failures and is told apart by
      // its detail text alone. from_http_error must therefore keep using kCancelled unchanged, or
      // cancelled requests would count as transient.
      return f.detail != kCancelled;
    case FailureKind::Service:
      if (f.service.status == 500 || f.service.status == 502 || f.service.status == 503 ||
          f.service.status == 504) {
        return true;
      }
      // Catches throttling and timeouts reported under other statuses: a 400 with code
      // "RequestTimeout" is repeated, a 400 with "InvalidRequest" is not.
      return f.service.code && is_transient_code(*f.service.code);
    case FailureKind::Construction:
      return false;
  }
  return false;
}

// Picks a random wait between zero and an exponentially growing ceiling, which spreads out clients
// that failed together. With a base of 100 ms and a cap of 1000 ms, the ceilings after failures 1
// to 5 are 100, 200, 400, 800 and 1000 ms.
std::chrono::milliseconds backoff(const RetryPolicy& policy, std::uint32_t failures) {
  auto ceiling = policy.base_delay;
  // Doubling stops once the cap is reached, so a large failure count does not keep multiplying the
  // value. The last step may overshoot, which the min below corrects.
  for (std::uint32_t i = 1; i < failures && ceiling < policy.max_delay; ++i) ceiling *= 2;
  ceiling = std::min(ceiling, policy.max_delay);
  // One engine per thread, seeded on first use, lets concurrent requests draw numbers without a
  // lock.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  return std::chrono::milliseconds(
      static_cast<std::int64_t>(unit(engine) * static_cast<double>(ceiling.count())));
}

// Maps transport errors to the kinds is_transient understands. The mapping thus also sets retry
// behaviour: an invalid request becomes Construction and is final, while timeouts and connection
// failures may be repeated.
S3Failure from_http_error(const http::HttpError& e) {
  switch (e.kind) {
    case http::ErrorKind::InvalidRequest:
      return failure(FailureKind::Construction, e.detail);
    case http::ErrorKind::Timeout:
      return failure(FailureKind::Timeout, e.detail);
    case http::ErrorKind::Cancelled:
      // The transport's own detail is dropped here because is_transient compares the detail with
      // kCancelled.
      return failure(FailureKind::Dispatch, kCancelled);
    case http::ErrorKind::Connect:
      return failure(FailureKind::Dispatch, "connection failed: " + e.detail);
    case http::ErrorKind::Transport:
      // The phase separates the kinds: a break while the body was arriving is a Response failure,
      // an earlier one a Dispatch failure. Both are transient.
      return failure(e.in_body() ? FailureKind::Response : FailureKind::Dispatch, e.detail);
  }
  return failure(FailureKind::Dispatch, e.detail);
}

}  // namespace

// Quoted through debug_quote, so the detail appears as a quoted literal in the debug form.
std::string S3Failure::detail_debug() const {
  return support::debug_quote(detail);
}

// The service form prints the individual fields and leaves out the display text. Doubled braces in
// the format string yield literal braces.
std::string S3Failure::debug() const {
  switch (kind) {
    case FailureKind::Construction:
      return "ConstructionFailure(" + detail_debug() + ")";
    case FailureKind::Timeout:
      return "TimeoutError(" + detail_debug() + ")";
    case FailureKind::Dispatch:
      return "DispatchFailure(" + detail_debug() + ")";
    case FailureKind::Response:
      return "ResponseError(" + detail_debug() + ")";
    case FailureKind::Service:
      return fmt::format("ServiceError {{ status: {}, code: {}, message: {}, request_id: {} }}",
                         service.status, support::debug_optional(service.code),
                         support::debug_optional(service.message),
                         support::debug_optional(service.request_id));
  }
  return {};
}

// A fixed phrase for each kind, without detail. The views refer to string literals and stay valid
// for the whole program.
std::string_view S3Failure::kind_text() const {
  switch (kind) {
    case FailureKind::Construction:
      return "failed to construct request";
    case FailureKind::Timeout:
      return "request has timed out";
    case FailureKind::Dispatch:
      return "dispatch failure";
    case FailureKind::Response:
      return "response error";
    case FailureKind::Service:
      return "service error";
  }
  return {};
}

// The way to get a checked lifetime: the limit is tested here, and presign uses config.seconds()
// without testing it again.
std::expected<PresigningConfig, std::string> PresigningConfig::expires_in(std::uint64_t seconds) {
  if (seconds > kMaxPresignSeconds) return std::unexpected("`expires_in` must be no longer than one week");
  return PresigningConfig(seconds);
}

// The description of one request, independent of the attempt: credentials, date and signature are
// added by send. The views and the body span own nothing, so what they refer to must live until
// send returns. The operations initialise the first seven members by position, so their order must
// not change without adapting every initialiser.
struct S3Client::Prepared {
  std::string_view operation;
  std::string_view method;
  std::string_view bucket;
  std::string_view key;
  std::vector<QueryParam> query;
  std::vector<Header> headers;  // signed, besides host and the x-amz- signing headers
  std::span<const std::uint8_t> body;
  bool bodiless_reply = false;    // HEAD
  bool error_in_success = false;  // a 2xx reply may hold an <Error> document
  // Sent once, with no stall limit: a completion the store may work on for long, whose repetition after an
  // unclear outcome is the caller's to decide.
  bool once_without_stall = false;
  std::string_view payload_hash;  // hex SHA-256 of the body given by the caller; empty: computed at send
};

S3Client::S3Client(ClientConfig config) : config_(std::move(config)) {}

// Carries out one request including its repetitions and returns either the successful reply or the
// last failure. Address, body hash and query are fixed once; credentials, date and signature are
// renewed for each attempt. Problems with the endpoint, the address or the credentials end the
// call at once as Construction failures.
std::expected<http::Response, S3Failure> S3Client::send(const Prepared& request, std::stop_token stop) const {
  auto endpoint = resolve_endpoint(config_.region);
  if (!endpoint) return std::unexpected(failure(FailureKind::Construction, endpoint.error()));
  auto address = object_address(*endpoint, request.bucket, request.key);
  if (!address) return std::unexpected(failure(FailureKind::Construction, address.error()));
  // An empty body uses the constant hash even if the caller supplied one. Otherwise the caller's
  // hash is taken as given, which spares hashing a large part again, and it must match the body
  // because it is both sent and signed. It is computed before the loop, so repetitions do not hash
  // again.
  const std::string payload_hash = request.body.empty() ? std::string(kEmptyPayloadHash)
                                   : !request.payload_hash.empty()
                                       ? std::string(request.payload_hash)
                                       : support::sha256_hex(text_of(request.body));
  // The URL carries the canonical form of the same parameters that are signed below. A different
  // order or encoding in the URL could make the signature mismatch.
  const std::string query = canonical_query(request.query);
  const std::string url = query.empty() ? address->url_base : address->url_base + "?" + query;

  std::uint32_t failures = 0;
  while (true) {
    // Asked again for every attempt, so a repetition after a wait can use renewed credentials
    // instead of those from the first try.
    auto credentials = config_.credentials->provide_credentials();
    if (!credentials) return std::unexpected(failure(FailureKind::Construction, credentials.error()));
    // One reading of the clock serves both the x-amz-date header and the signing scope. Two
    // readings could straddle a second or midnight and make them disagree.
    const auto now = config_.clock->now();
    std::vector<Header> headers;
    // Room for the five headers send may add: host, content hash, date, security token and
    // authorization.
    headers.reserve(request.headers.size() + 5);
    headers.push_back({"host", address->host_header});
    headers.push_back({"x-amz-content-sha256", payload_hash});
    headers.push_back({"x-amz-date", amz_date(now)});
    // Present only for temporary credentials. It is added before signing, so the token is covered
    // by the signature.
    if (!credentials->session_token.empty())
      headers.push_back({"x-amz-security-token", credentials->session_token});
    // Copied, not moved, because the next attempt needs the request's headers again.
    headers.insert(headers.end(), request.headers.begin(), request.headers.end());
    const CanonicalInput input{request.method, address->path, request.query, headers, payload_hash};
    std::string authorization = authorization_header(input, *credentials, {config_.region, "s3", now});
    // Appended after signing, since the signature cannot cover the header that contains it. The
    // list is moved into the HTTP request only below, once the signing input no longer needs it.
    headers.push_back({"authorization", std::move(authorization)});

    http::Request http_request;
    http_request.method = std::string(request.method);
    http_request.url = url;
    http_request.headers = std::move(headers);
    http_request.body = request.body;
    http_request.timeout = config_.timeout;
    http_request.connect_timeout = config_.connect_timeout;
    // A completion may stay silent for long while the store assembles the parts, so no stall limit
    // is set for it. The overall timeout applies to it as well.
    if (!request.once_without_stall) http_request.stall_timeout = config_.stall_timeout;

    S3Failure failed;
    auto reply = config_.http.send(http_request, stop);
    if (!reply) {
      failed = from_http_error(reply.error());
    } else if (!reply->is_success()) {
      ServiceError error{reply->status, std::nullopt, std::nullopt, std::nullopt};
      if (auto body = read_error_body(text_of(reply->body))) {
        // Only the message is needed for redaction and kept as a copy; code and request id are
        // moved out of the parsed body.
        error.code = std::move(body->code);
        if (body->message) {
          // Error messages can echo parts of the request, and they later reach displays and debug
          // text. The credentials of this very attempt are masked, which is why it happens here
          // and not in the callers.
          error.message = support::redact_secrets(
              *body->message,
              {credentials->access_key_id, credentials->secret_access_key, credentials->session_token});
        }
        error.request_id = std::move(body->request_id);
      } else if (reply->body.empty() || request.bodiless_reply) {
        error.code = code_from_status(reply->status);
      }
      // The id in the error document takes precedence, and the header fills in when the document
      // had none or could not be read.
      if (!error.request_id) {
        if (auto id = reply->headers.get("x-amz-request-id")) error.request_id = std::string(*id);
      }
      failed = service_failure(request.operation, std::move(error));
    } else if (request.error_in_success) {
      // For these operations S3 can send a success status first and report the failure in the body
      // afterwards. Only a reply without an error document is handed back; the caller would
      // otherwise take a failed completion for a finished object.
      auto body = read_error_body(text_of(reply->body));
      if (!body) return std::move(*reply);
      if (body->message) {
        body->message = support::redact_secrets(
            *body->message,
            {credentials->access_key_id, credentials->secret_access_key, credentials->session_token});
      }
      failed = service_failure(request.operation,
                               ServiceError{reply->status, std::move(body->code), std::move(body->message),
                                            std::move(body->request_id)});
    } else {
      return std::move(*reply);
    }

    ++failures;
    // The limit counts attempts, not repetitions: with max_attempts 3 a request is sent at most
    // three times. A limit of 0 still sends once, because the check comes after the attempt.
    if (request.once_without_stall || !is_transient(failed) || failures >= config_.retry.max_attempts ||
        stop.stop_requested()) {
      return std::unexpected(std::move(failed));
    }
    // A false result means the wait was cut short, and the failure that caused the wait is
    // returned.
    if (!config_.sleeper->sleep_for(backoff(config_.retry, failures), stop)) {
      return std::unexpected(std::move(failed));
    }
  }
}

// Opens an upload whose id the part, list, complete and abort calls need. Content type and
// metadata are given here because they belong to the finished object, and later part requests do
// not carry them.
std::expected<CreateMultipartUploadOutput, S3Failure> S3Client::create_multipart_upload(
    std::string_view bucket, std::string_view key, const std::optional<std::string>& content_type,
    const UserMetadata* metadata, std::stop_token stop) const {
  Prepared request{"CreateMultipartUpload", "POST", bucket, key, {{"uploads", ""}}, {}, {}};
  if (content_type) request.headers.push_back({"content-type", *content_type});
  if (metadata) {
    // The name gets the prefix that head_object removes again: "owner" is sent as
    // "x-amz-meta-owner". The headers are part of the signed list.
    for (const auto& [name, value] : *metadata) request.headers.push_back({"x-amz-meta-" + name, value});
  }
  auto reply = send(request, stop);
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto id = read_upload_id(text_of(reply->body));
  // A success status without a readable id is a failure, since nothing could be uploaded or
  // aborted without it. The request is not repeated.
  if (!id) return std::unexpected(failure(FailureKind::Response, id.error()));
  return CreateMultipartUploadOutput{std::move(*id)};
}

// Sends one part under its number. A repetition sends the same body span again, so the bytes must
// stay unchanged until the call returns. The caller needs the returned ETag to list the part in
// complete_multipart_upload.
std::expected<EtagOutput, S3Failure> S3Client::upload_part(
    std::string_view bucket, std::string_view key, std::string_view upload_id, std::int32_t part_number,
    std::span<const std::uint8_t> body, std::stop_token stop, std::string_view payload_hash) const {
  Prepared request{"UploadPart",
                   "PUT",
                   bucket,
                   key,
                   {{"partNumber", std::to_string(part_number)}, {"uploadId", std::string(upload_id)}},
                   {},
                   body};
  // Only a view is stored, so the caller's hash text must outlive the call. When it is empty, send
  // computes the hash.
  request.payload_hash = payload_hash;
  auto reply = send(request, stop);
  if (!reply) return std::unexpected(std::move(reply.error()));
  EtagOutput out;
  if (auto etag = reply->headers.get("etag")) out.etag = std::string(*etag);
  return out;
}

std::expected<EtagOutput, S3Failure> S3Client::complete_multipart_upload(
    std::string_view bucket, std::string_view key, std::string_view upload_id,
    std::span<const CompletedPartEntry> parts, std::stop_token stop) const {
  // Must stay a named local: the request holds only a span over it, and send reads it for hashing
  // and transmission.
  const std::string body = complete_body(parts);
  Prepared request{"CompleteMultipartUpload",
                   "POST",
                   bucket,
                   key,
                   {{"uploadId", std::string(upload_id)}},
                   {{"content-type", "application/xml"}},
                   http::bytes_of(body)};
  request.error_in_success = true;
  // Disables repetition altogether, even for transient failures. After a timeout the upload may
  // already be complete, so the caller has to find out before trying again.
  request.once_without_stall = true;
  auto reply = send(request, stop);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Reached only when send found no error document in the reply, so the text is read as a
  // completion result. One that cannot be parsed is reported as Response, although the store may
  // have finished the object.
  auto parsed = read_complete_reply(text_of(reply->body));
  if (!parsed) return std::unexpected(failure(FailureKind::Response, parsed.error()));
  return EtagOutput{std::move(parsed->etag)};
}

// An upload that no longer exists arrives as a Service failure with code "NoSuchUpload". It is not
// turned into success here, so the caller decides whether it matters.
std::expected<void, S3Failure> S3Client::abort_multipart_upload(std::string_view bucket, std::string_view key,
                                                                std::string_view upload_id,
                                                                std::stop_token stop) const {
  Prepared request{
      "AbortMultipartUpload", "DELETE", bucket, key, {{"uploadId", std::string(upload_id)}}, {}, {}};
  auto reply = send(request, stop);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

// Returns one page of unfinished uploads. The key is left empty so that the request addresses the
// bucket, and the prefix narrows the result. To read on, the caller passes the markers of the
// previous page; no loop over pages happens here.
std::expected<ListUploadsReply, S3Failure> S3Client::list_multipart_uploads(
    std::string_view bucket, std::string_view prefix, std::optional<std::string> key_marker,
    std::optional<std::string> upload_id_marker, std::stop_token stop) const {
  Prepared request{
      "ListMultipartUploads", "GET", bucket, "", {{"uploads", ""}, {"prefix", std::string(prefix)}}, {}, {}};
  // Optional parameters are added only when given. Their order here does not matter for the URL,
  // because send uses the canonical query for it.
  if (key_marker) request.query.push_back({"key-marker", std::move(*key_marker)});
  if (upload_id_marker) request.query.push_back({"upload-id-marker", std::move(*upload_id_marker)});
  auto reply = send(request, stop);
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto parsed = read_list_uploads(text_of(reply->body));
  if (!parsed) return std::unexpected(failure(FailureKind::Response, parsed.error()));
  return std::move(*parsed);
}

// Returns one page of the parts already stored for an upload. max_parts limits the page size, and
// part_number_marker continues after an earlier page.
std::expected<ListPartsReply, S3Failure> S3Client::list_parts(std::string_view bucket, std::string_view key,
                                                              std::string_view upload_id,
                                                              std::optional<std::int32_t> max_parts,
                                                              std::optional<std::string> part_number_marker,
                                                              std::stop_token stop) const {
  Prepared request{"ListParts", "GET", bucket, key, {{"uploadId", std::string(upload_id)}}, {}, {}};
  if (max_parts) request.query.push_back({"max-parts", std::to_string(*max_parts)});
  if (part_number_marker) request.query.push_back({"part-number-marker", std::move(*part_number_marker)});
  auto reply = send(request, stop);
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto parsed = read_list_parts(text_of(reply->body));
  if (!parsed) return std::unexpected(failure(FailureKind::Response, parsed.error()));
  return std::move(*parsed);
}

// Stores the whole object in one request, with content type and metadata in the same headers as
// create_multipart_upload uses. The body is hashed in send and must stay unchanged through
// possible repetitions.
std::expected<EtagOutput, S3Failure> S3Client::put_object(std::string_view bucket, std::string_view key,
                                                          std::span<const std::uint8_t> body,
                                                          const std::optional<std::string>& content_type,
                                                          const UserMetadata* metadata,
                                                          std::stop_token stop) const {
  Prepared request{"PutObject", "PUT", bucket, key, {}, {}, body};
  if (content_type) request.headers.push_back({"content-type", *content_type});
  if (metadata) {
    for (const auto& [name, value] : *metadata) request.headers.push_back({"x-amz-meta-" + name, value});
  }
  auto reply = send(request, stop);
  if (!reply) return std::unexpected(std::move(reply.error()));
  EtagOutput out;
  // A missing ETag is not an error; the output then keeps its default.
  if (auto etag = reply->headers.get("etag")) out.etag = std::string(*etag);
  return out;
}

std::expected<HeadObjectOutput, S3Failure> S3Client::head_object(std::string_view bucket,
                                                                 std::string_view key,
                                                                 std::stop_token stop) const {
  Prepared request{"HeadObject", "HEAD", bucket, key, {}, {}, {}};
  // A HEAD reply has no body, so send derives the error code from the status and the caller can
  // recognise a missing object by "NotFound".
  request.bodiless_reply = true;
  auto reply = send(request, stop);
  if (!reply) return std::unexpected(std::move(reply.error()));
  HeadObjectOutput out;
  if (auto length = reply->headers.get("content-length")) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
    // The number must use up the whole header value, so "12x" is refused and not read as 12. A
    // missing header leaves content_length at its default.
    if (ec != std::errc() || end != length->data() + length->size()) {
      return std::unexpected(failure(FailureKind::Response, "invalid Content-Length"));
    }
    out.content_length = value;
  }
  if (auto type = reply->headers.get("content-type")) out.content_type = std::string(*type);
  if (auto etag = reply->headers.get("etag")) out.etag = std::string(*etag);
  if (auto modified = reply->headers.get("last-modified")) {
    out.last_modified = parse_http_date(*modified);
    // A date that is present but unreadable fails the call, while a missing one is accepted.
    // Callers can therefore tell an absent date from a broken one.
    if (!out.last_modified) return std::unexpected(failure(FailureKind::Response, "invalid Last-Modified"));
  }
  constexpr std::string_view kMetaPrefix = "x-amz-meta-";
  for (const auto& header : reply->headers.items()) {
    // The strict size comparison skips a header consisting of the prefix alone, which would yield
    // an empty metadata name.
    if (header.name.size() > kMetaPrefix.size() &&
        equals_ignoring_case(std::string_view(header.name).substr(0, kMetaPrefix.size()), kMetaPrefix)) {
      std::string name = header.name.substr(kMetaPrefix.size());
      // Lower-cased so that lookups do not depend on how a server or proxy spells header names:
      // "X-Amz-Meta-Owner" becomes "owner". The value is kept as received.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out.metadata.emplace(std::move(name), header.value);
    }
  }
  return out;
}

std::expected<void, S3Failure> S3Client::delete_object(std::string_view bucket, std::string_view key,
                                                       std::stop_token stop) const {
  Prepared request{"DeleteObject", "DELETE", bucket, key, {}, {}, {}};
  auto reply = send(request, stop);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

// Builds a URL that grants one operation on one object for the configured time, without contacting
// the store. The signature covers method and host, so the URL works only with the matching verb
// and the exact host it contains. It is signed with the current credentials, and nothing is
// retried.
std::expected<std::string, S3Failure> S3Client::presign(PresignOperation operation, std::string_view bucket,
                                                        std::string_view key,
                                                        const PresigningConfig& config) const {
  auto endpoint = resolve_endpoint(config_.region);
  if (!endpoint) return std::unexpected(failure(FailureKind::Construction, endpoint.error()));
  auto address = object_address(*endpoint, bucket, key);
  if (!address) return std::unexpected(failure(FailureKind::Construction, address.error()));
  auto credentials = config_.credentials->provide_credentials();
  if (!credentials) return std::unexpected(failure(FailureKind::Construction, credentials.error()));
  const std::string_view method = operation == PresignOperation::GetObject   ? "GET"
                                  : operation == PresignOperation::PutObject ? "PUT"
                                                                             : "DELETE";
  // The host header and path come from the same address as the returned URL; the signature would
  // not match if either were built separately.
  const std::string query = presigned_query(method, address->path, {}, address->host_header, config.seconds(),
                                            *credentials, {config_.region, "s3", config_.clock->now()});
  // The query holds the signature itself, so the result must be handled like a credential and kept
  // out of logs.
  return address->url_base + "?" + query;
}

std::optional<support::UtcTime> parse_http_date(std::string_view text) {
  // "Tue, 15 Dec 2026 03:47:23 GMT"
  if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT") return std::nullopt;
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Requires all len characters to be digits of the number, so a space-padded day such as " 5" is
  // refused.
  auto number = [&](std::size_t pos, std::size_t len) -> std::optional<int> {
    int value = 0;
    const char* first = text.data() + pos;
    const auto [end, ec] = std::from_chars(first, first + len, value);
    if (ec != std::errc() || end != first + len) return std::nullopt;
    return value;
  };
  const auto day = number(5, 2);
  const auto year = number(12, 4);
  const auto hour = number(17, 2);
  const auto minute = number(20, 2);
  const auto second = number(23, 2);
  if (!day || !year || !hour || !minute || !second || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
      text[19] != ':' || text[22] != ':') {
    return std::nullopt;
  }
  // Zero means no name matched. The names are case-sensitive, and zero is rejected below together
  // with impossible dates such as 31 Feb.
  unsigned month = 0;
  for (unsigned i = 0; i < kMonths.size(); ++i) {
    if (text.substr(8, 3) == kMonths[i]) month = i + 1;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(*year), std::chrono::month(month),
                                        std::chrono::day(static_cast<unsigned>(*day))};
  // Second 60 is accepted for leap seconds and rolls over in the sum below: 23:59:60 becomes
  // 00:00:00 of the next day. The date must be valid before sys_days converts it.
  if (month == 0 || !ymd.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  const auto instant = std::chrono::sys_days(ymd) + std::chrono::hours(*hour) +
                       std::chrono::minutes(*minute) + std::chrono::seconds(*second);
  return support::UtcTime(std::chrono::duration_cast<std::chrono::nanoseconds>(instant.time_since_epoch()));
}

}  // namespace tessora::upload::s3
