/*
 * Stores objects in Amazon S3 and compatible stores using temporary credentials from an STS
 * source. A storage operation hands a lambda to run_frame, which obtains credentials, builds a
 * client, runs the lambda and, after an authentication failure, refreshes the credentials and runs
 * it once more. Credentials sit in two caches: the provider's own supplies bucket and region,
 * while the one in CustomCredentialsProvider supplies the keys the client signs with, so a refresh
 * has to clear both. Clones share both caches and the HTTP client. Client failures pass through
 * map_s3_error, and the kind and text it chooses decide whether run_frame tries again.
 */
#include "upload/oss/aws_s3.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>

#include "support/crypto.hpp"
#include "support/log.hpp"

namespace tessora::upload {
namespace {

constexpr std::string_view kTarget = "sync_lib::upload::oss::aws_s3";

// False both for an empty cache and for credentials that needs_refresh already wants replaced, so
// callers handle the two cases alike. The caller must hold the mutex that guards the optional.
bool fresh(const std::optional<StsCredentials>& credentials, support::Clock& clock) {
  return credentials && !needs_refresh(*credentials, clock.now());
}

// Removes every leading and trailing quote, not just one pair: "\"abc\"" gives abc, and a text
// made only of quotes gives an empty string.
std::string strip_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return std::string(text);
}

// Rounds down, so 12:00:05.900 becomes 12:00:05 and times before the epoch also move to the
// earlier second.
support::UtcTime whole_seconds(support::UtcTime time) {
  return std::chrono::floor<std::chrono::seconds>(time);
}

// An optional "+", then decimal digits only, within 32 bits.
std::optional<std::uint32_t> parse_marker(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Catches both an empty text and a lone "+".
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both checks are needed: "4294967296" sets ec because it exceeds 32 bits, while "12a" parses as
  // 12 without an error but leaves end short of the text's end. A "-" fails too, since from_chars
  // takes no sign for an unsigned type.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// One classification rule: a failure text containing either marker gets this kind, with the prefix
// put before the text.
struct Row {
  // An empty second marker means the row has just one. The search must skip it, because find("")
  // succeeds on any text.
  std::array<std::string_view, 2> markers;
  CommandError::Kind kind;
  std::string_view prefix;
};

// Searched from top to bottom with the first hit winning, so the order is part of the behaviour. A
// text holding both "NoSuchBucket" and "403" becomes Config "Bucket does not exist: " and not
// Auth, which also keeps run_frame from refreshing credentials for it. Markers match as
// substrings, so "InvalidPartOrder" falls under the "InvalidPart" row.
constexpr std::array<Row, 11> kRows{{
    {{"NoSuchBucket", ""}, CommandError::Kind::Config, "Bucket does not exist: "},
    {{"NoSuchKey", ""}, CommandError::Kind::Config, "Object key does not exist: "},
    {{"403", "Forbidden"}, CommandError::Kind::Auth, "Access denied: "},
    {{"401", "Unauthorized"}, CommandError::Kind::Auth, "Authentication failed: "},
    {{"SecurityTokenExpired", ""}, CommandError::Kind::StsTokenExpired, "STS token expired: "},
    {{"InvalidSecurityToken", ""}, CommandError::Kind::StsToken, "Invalid STS token: "},
    {{"InvalidObjectName", "InvalidKey"}, CommandError::Kind::InvalidInput, "Invalid object name/key: "},
    {{"EntityTooLarge", ""}, CommandError::Kind::InvalidInput, "File too large: "},
    {{"EntityTooSmall", ""},
     CommandError::Kind::InvalidInput,
     "File too small for multipart upload (minimum 5MB per part): "},
    {{"InvalidPart", ""}, CommandError::Kind::Upload, "Invalid multipart upload part: "},
    {{"NoSuchUpload", ""}, CommandError::Kind::Upload, "Multipart upload not found: "},
}};

}  // namespace

// --- CustomCredentialsProvider ---

CustomCredentialsProvider::CustomCredentialsProvider(std::unique_ptr<StsProvider> sts_provider,
                                                     support::Clock& clock)
    : shared_(std::make_shared<Shared>()), clock_(&clock) {
  shared_->sts_provider = std::move(sts_provider);
}

// Looks in the cache first and asks the STS source on a miss. A source error is returned as it is
// and leaves the cache untouched. The source is asked without holding cache_mutex, so a slow
// request does not block other readers of the cache.
std::expected<StsCredentials, CommandError> CustomCredentialsProvider::get_credentials(
    std::stop_token stop) const {
  {
    std::shared_lock lock(shared_->cache_mutex);
    if (fresh(shared_->cached, *clock_)) return *shared_->cached;
  }
  // A shared lock, so callers that miss at the same moment do not wait for each other here. Each
  // then asks the source, and the last one to store its reply fills the cache.
  std::shared_lock source_lock(shared_->sts_mutex);
  auto credentials = shared_->sts_provider->get_credentials_until(std::move(stop));
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  {
    std::unique_lock lock(shared_->cache_mutex);
    shared_->cached = *credentials;
  }
  log::info(kTarget, "Updated AWS S3 credentials cache for bucket: {}", credentials->bucket);
  return credentials;
}

// Adapts get_credentials to the form the S3 client signs with. No stop token is passed on, and the
// error is reduced to its display text, so its kind is lost at this point.
std::expected<s3::SigningCredentials, std::string> CustomCredentialsProvider::provide_credentials() const {
  auto credentials = get_credentials();
  if (!credentials) return std::unexpected("Failed to get STS credentials: " + credentials.error().display());
  return s3::SigningCredentials{std::move(credentials->access_key_id),
                                std::move(credentials->access_key_secret),
                                std::move(credentials->security_token)};
}

// Clears this cache and then the source's own. With the first step alone, the next get_credentials
// could be handed the same credentials again by a source that caches.
void CustomCredentialsProvider::forget_cached() const {
  {
    std::unique_lock lock(shared_->cache_mutex);
    shared_->cached.reset();
  }
  // Taken after cache_mutex has been released. get_credentials locks cache_mutex while it holds
  // sts_mutex, and nesting them the other way round here would reverse that lock order.
  std::shared_lock source_lock(shared_->sts_mutex);
  shared_->sts_provider->forget_cached();
}

// A fixed text, so printing the provider cannot reveal keys or tokens.
std::string CustomCredentialsProvider::debug() const {
  return R"(CustomCredentialsProvider { sts_provider: "<StsProvider>", cached_credentials: "<cached>" })";
}

// --- error mapping ---

bool is_s3_auth_error(const CommandError& error) {
  // Auth counts whatever its text says. A Network error is searched for markers because
  // map_s3_error falls back to that kind when no row matches: "Service error:
  // SignatureDoesNotMatch" has no row, arrives here as Network and is still recognised. Other
  // kinds, such as Config or InvalidInput, never trigger a refresh.
  if (error.kind() == CommandError::Kind::Auth) return true;
  if (error.kind() != CommandError::Kind::Network) return false;
  for (std::string_view marker :
       {"401", "403", "SignatureDoesNotMatch", "InvalidAccessKeyId", "SecurityTokenExpired"}) {
    if (error.message().find(marker) != std::string::npos) return true;
  }
  return false;
}

// Builds one detail text from the failure and classifies it by searching that text against kRows.
// The wording therefore matters: changing what goes into the detail can change the resulting kind,
// and with it whether run_frame refreshes and repeats.
CommandError map_s3_error(const s3::S3Failure& failure) {
  log::error(kTarget, "AWS S3 error details: {}", failure.debug());
  std::string detail;
  switch (failure.kind) {
    case s3::FailureKind::Construction:
      detail = "Request construction error: " + failure.debug();
      break;
    case s3::FailureKind::Timeout:
      // Matches no row, so a timeout ends as the Network error "AWS S3 error: Request timeout",
      // which is_s3_auth_error does not take for an authentication failure.
      detail = "Request timeout";
      break;
    case s3::FailureKind::Dispatch:
      detail = "Network error: " + failure.debug();
      break;
    case s3::FailureKind::Response:
      detail = "Response error: " + failure.debug();
      break;
    case s3::FailureKind::Service:
      detail = "Service error: " + failure.display;
      break;
  }
  for (const auto& row : kRows) {
    for (std::string_view marker : row.markers) {
      if (!marker.empty() && detail.find(marker) != std::string::npos) {
        return CommandError(row.kind, std::string(row.prefix) + detail);
      }
    }
  }
  return CommandError::network("AWS S3 error: " + detail);
}

// --- AwsS3Provider ---

namespace {

// One connection pool for every provider: each upload run builds its own provider, and its requests reuse
// the connections of the runs before. Never destroyed: runs may still be under way while the process ends.
const support::http::Client& shared_http_client() {
  static const auto* shared = new support::http::Client(support::http::ClientOptions{});
  return *shared;
}

}  // namespace

// options.clock is dereferenced here and so must not be null. CustomCredentialsProvider keeps a
// pointer to that clock, which must outlive this provider and its clones.
AwsS3Provider::AwsS3Provider(std::unique_ptr<StsProvider> sts_provider, AwsS3Options options)
    : credentials_provider_(
          std::make_shared<CustomCredentialsProvider>(std::move(sts_provider), *options.clock)),
      credential_cache_(std::make_shared<Cache>()),
      http_(shared_http_client()),
      options_(options) {}

// The extra int makes this an ordinary constructor instead of the copy constructor. Both cache
// pointers are copied, not their contents, so a refresh made through one clone is seen by the
// others.
AwsS3Provider::AwsS3Provider(const AwsS3Provider& other, int)
    : credentials_provider_(other.credentials_provider_),
      credential_cache_(other.credential_cache_),
      http_(other.http_),
      options_(other.options_) {}

std::unique_ptr<StorageProvider> AwsS3Provider::clone_box() const {
  return std::unique_ptr<StorageProvider>(new AwsS3Provider(*this, 0));
}

// Serves bucket and region to run_frame. A miss goes through credentials_provider_, which may
// answer from its own cache, so the INFO line below does not prove that the STS source was asked.
std::expected<StsCredentials, CommandError> AwsS3Provider::get_cached_credentials(
    std::stop_token stop) const {
  {
    std::shared_lock lock(credential_cache_->mutex);
    if (fresh(credential_cache_->credentials, *options_.clock)) return *credential_cache_->credentials;
  }
  auto credentials = credentials_provider_->get_credentials(stop);
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  {
    std::unique_lock lock(credential_cache_->mutex);
    credential_cache_->credentials = *credentials;
  }
  log::info(kTarget, "Updated AWS S3 credentials cache for bucket: {}", credentials->bucket);
  return credentials;
}

// Drops the credentials at each level before fetching. Those just refused by the store may still
// look fresh by their expiry time, so any cache left filled would hand them straight back. If the
// fetch fails, the error is returned and nothing is stored, so a later call asks again.
std::expected<void, CommandError> AwsS3Provider::refresh_credentials(std::stop_token stop) const {
  {
    std::unique_lock lock(credential_cache_->mutex);
    credential_cache_->credentials.reset();
  }
  credentials_provider_->forget_cached();
  auto credentials = credentials_provider_->get_credentials(stop);
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  // Locked only after the fetch, so other operations can use the cache while the STS request is
  // under way.
  std::unique_lock lock(credential_cache_->mutex);
  credential_cache_->credentials = std::move(*credentials);
  return {};
}

// Builds a client for one frame. The region is fixed from the given credentials, while the pooled
// HTTP client, retry settings and time limits come from the provider.
s3::S3Client AwsS3Provider::get_client(const StsCredentials& credentials) const {
  s3::ClientConfig config;
  config.region = credentials.region;
  // The client gets the provider object and not a copy of the keys, which lets the same client
  // sign with refreshed credentials on run_frame's second attempt.
  config.credentials = credentials_provider_;
  config.http = http_;
  config.retry = options_.retry;
  config.timeout = options_.request_timeout;
  config.stall_timeout = options_.stall_timeout;
  config.clock = options_.clock;
  config.sleeper = options_.sleeper;
  return s3::S3Client(std::move(config));
}

template <class Attempt>
auto AwsS3Provider::Frame::operator()(Attempt&& attempt) const
    -> decltype(attempt(std::declval<const s3::S3Client&>(), std::declval<const std::string&>())) {
  return provider.run_frame(std::forward<Attempt>(attempt), stop);
}

// Runs attempt once, or twice when the first result is an authentication error. A lambda passed in
// must therefore leave its captures usable: moving from one would give the second run an empty
// value. Retries made by the client under options_.retry happen inside each run. The templates are
// defined in this source file, ahead of the operations that use them.
template <class Attempt>
auto AwsS3Provider::run_frame(Attempt&& attempt, std::stop_token stop) const
    -> decltype(attempt(std::declval<const s3::S3Client&>(), std::declval<const std::string&>())) {
  auto credentials = get_cached_credentials(stop);
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  const s3::S3Client client = get_client(*credentials);
  auto result = attempt(client, credentials->bucket);
  // Success and any other error return at once. For example, "NoSuchBucket" was mapped to Config
  // and is handed back, whereas "InvalidAccessKeyId" without an earlier marker stayed Network and
  // leads on to the refresh.
  if (result || !is_s3_auth_error(result.error())) return result;
  log::info(kTarget, "Authentication error detected, refreshing credentials and retrying");
  // A failed refresh replaces the original error with an Auth error carrying the refresh failure's
  // text. The first error is not included.
  if (auto refreshed = refresh_credentials(stop); !refreshed) {
    return std::unexpected(
        CommandError::auth("Failed to refresh credentials after auth error: " + refreshed.error().display()));
  }
  // The result is final, even if it is another authentication error. Client and bucket are still
  // those chosen from the first credentials; the refresh changes just the keys.
  return attempt(client, credentials->bucket);
}

std::expected<std::string, CommandError> AwsS3Provider::initiate_multipart_upload(
    std::string_view key, const std::optional<std::string>& content_type, const ObjectMetadataMap* metadata,
    std::stop_token stop) const {
  return frame(stop)(
      [&](const s3::S3Client& client, const std::string& bucket) -> std::expected<std::string, CommandError> {
        auto reply = client.create_multipart_upload(bucket, key, content_type, metadata, stop);
        if (!reply) return std::unexpected(map_s3_error(reply.error()));
        // Without an ID no part could be uploaded, so a successful reply lacking one is an error.
        // Its kind is Upload, so run_frame does not start a second multipart upload because of it.
        if (!reply->upload_id) return std::unexpected(CommandError::upload("No upload ID returned"));
        return *reply->upload_id;
      });
}

std::expected<UploadedPart, CommandError> AwsS3Provider::upload_part(std::string_view key,
                                                                     std::string_view upload_id,
                                                                     std::uint32_t part_number,
                                                                     SharedBytes bytes,
                                                                     std::stop_token stop) const {
  // Empty digests make the other overload compute the SHA-256 itself.
  return upload_part(key, upload_id, part_number, std::move(bytes), PartDigests{}, stop);
}

std::expected<UploadedPart, CommandError> AwsS3Provider::upload_part(
    std::string_view key, std::string_view upload_id, std::uint32_t part_number, SharedBytes bytes,
    const PartDigests& digests, std::stop_token stop) const {
  // Hashed once for every attempt and credential refresh.
  const std::string payload_hash = digests.sha256
                                       ? support::to_hex(*digests.sha256)
                                       : support::sha256_hex(std::string_view(
                                             reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  // bytes is captured by reference and never moved from, so a second run sends the same buffer. A
  // digest supplied by the caller must belong to exactly these bytes, because S3 refuses a payload
  // that does not match its signed hash.
  return frame(stop)([&](const s3::S3Client& client,
                         const std::string& bucket) -> std::expected<UploadedPart, CommandError> {
    const SharedBytes body = bytes;  // a new view of the shared buffer for this attempt
    auto reply = client.upload_part(bucket, key, upload_id, static_cast<std::int32_t>(part_number), *body,
                                    stop, payload_hash);
    if (!reply) return std::unexpected(map_s3_error(reply.error()));
    if (!reply->etag) return std::unexpected(CommandError::upload("No ETag returned"));
    // The ETag is kept as the client delivered it, without strip_quotes, since
    // complete_multipart_upload sends it back to the store.
    return UploadedPart{*reply->etag, body->size(), part_number};
  });
}

std::expected<std::string, CommandError> AwsS3Provider::complete_multipart_upload(
    std::string_view key, std::string_view upload_id, std::vector<CompletedPart> parts,
    std::stop_token stop) const {
  // Built once outside the lambda, in the caller's order, and only read inside it, so both runs
  // send the same list.
  std::vector<s3::CompletedPartEntry> entries;
  entries.reserve(parts.size());
  for (const auto& part : parts) entries.push_back({part.etag, static_cast<std::int32_t>(part.part_number)});
  return frame(stop)(
      [&](const s3::S3Client& client, const std::string& bucket) -> std::expected<std::string, CommandError> {
        auto reply = client.complete_multipart_upload(bucket, key, upload_id, entries, stop);
        if (!reply) return std::unexpected(map_s3_error(reply.error()));
        // The store has reported the upload as complete, so a missing ETag is just logged. Callers
        // must be ready for an empty string, whereas upload_part and put_object treat a missing
        // ETag as an error.
        if (!reply->etag) {
          log::warn(kTarget, "CompleteMultipartUpload did not return ETag for key: {}", key);
          return std::string();
        }
        return *reply->etag;
      });
}

std::expected<void, CommandError> AwsS3Provider::abort_multipart_upload(std::string_view key,
                                                                        std::string_view upload_id,
                                                                        std::stop_token stop) const {
  return frame(stop)(
      [&](const s3::S3Client& client, const std::string& bucket) -> std::expected<void, CommandError> {
        auto reply = client.abort_multipart_upload(bucket, key, upload_id, stop);
        // An upload the store no longer knows is not treated as success: a text with
        // "NoSuchUpload" gives "Multipart upload not found: ", unless an earlier row matches
        // first.
        if (!reply) return std::unexpected(map_s3_error(reply.error()));
        return {};
      });
}

std::expected<std::vector<OpenUpload>, CommandError> AwsS3Provider::list_multipart_uploads(
    std::string_view prefix, std::stop_token stop) const {
  return frame(stop)([&](const s3::S3Client& client,
                         const std::string& bucket) -> std::expected<std::vector<OpenUpload>, CommandError> {
    // The results and markers live inside the lambda, so a run repeated after a refresh starts
    // again at the first page and cannot list uploads twice.
    std::vector<OpenUpload> out;
    std::optional<std::string> key_marker;
    std::optional<std::string> id_marker;
    // Sent up to its first "/": S3-compatible stores differ in how they sign an encoded "/" in a query
    // value (moto refuses it), so the listing is narrowed here instead.
    const std::string_view sent = prefix.substr(0, std::min(prefix.find('/'), prefix.size()));
    // A bound on the pages.
    for (int page = 0; page < 100; ++page) {
      auto reply = client.list_multipart_uploads(bucket, sent, key_marker, id_marker, stop);
      if (!reply) return std::unexpected(map_s3_error(reply.error()));
      for (auto& u : reply->uploads) {
        // Applies the full prefix that the request left out. For "videos/2024/" the store is sent
        // "videos" and may also return "videos-old/a", which is dropped here.
        if (u.key.starts_with(prefix)) out.push_back({std::move(u.key), std::move(u.upload_id)});
      }
      // Without a next key marker the following request would begin at the first page again, so
      // the loop ends.
      if (!reply->is_truncated || !reply->next_key_marker) break;
      // Both markers move together: one key can have several open uploads, and the ID marker tells
      // where to resume among them.
      key_marker = reply->next_key_marker;
      id_marker = reply->next_upload_id_marker;
    }
    return out;
  });
}

// Fetches a single page. The caller continues by passing next_part_number_marker back in, which is
// sent as decimal text, so 5 becomes "5".
std::expected<PartListing, CommandError> AwsS3Provider::list_parts(
    std::string_view key, std::string_view upload_id, std::optional<std::uint32_t> max_parts,
    std::optional<std::uint32_t> part_number_marker, std::stop_token stop) const {
  return frame(stop)(
      [&](const s3::S3Client& client, const std::string& bucket) -> std::expected<PartListing, CommandError> {
        std::optional<std::int32_t> max;
        if (max_parts) max = static_cast<std::int32_t>(*max_parts);
        std::optional<std::string> marker;
        if (part_number_marker) marker = std::to_string(*part_number_marker);
        auto reply = client.list_parts(bucket, key, upload_id, max, std::move(marker), stop);
        if (!reply) return std::unexpected(map_s3_error(reply.error()));
        PartListing listing;
        for (const auto& part : reply->parts) {
          PartInfo info;
          // Fields missing from the reply get defaults instead of failing the listing: part number
          // 0, empty ETag, size 0 and a default-constructed time.
          info.part_number = static_cast<std::uint32_t>(part.part_number.value_or(0));
          info.etag = part.etag.value_or("");
          // Clamped before the cast, because a size of -1 would otherwise turn into
          // 18446744073709551615.
          info.size = static_cast<std::uint64_t>(std::max<std::int64_t>(part.size.value_or(0), 0));
          info.last_modified = part.last_modified ? whole_seconds(*part.last_modified) : support::UtcTime{};
          listing.parts.push_back(std::move(info));
        }
        // A marker that is not a 32-bit number is left unset and raises no error.
        if (reply->next_part_number_marker)
          listing.next_part_number_marker = parse_marker(*reply->next_part_number_marker);
        // Echoes the requested limit, or 1000 when none was given; it is not read from the reply.
        listing.max_parts = max_parts.value_or(1000);
        listing.is_truncated = reply->is_truncated.value_or(false);
        return listing;
      });
}

std::expected<std::string, CommandError> AwsS3Provider::put_object(
    std::string_view key, SharedBytes bytes, const std::optional<std::string>& content_type,
    const ObjectMetadataMap* metadata, std::stop_token stop) const {
  return frame(stop)(
      [&](const s3::S3Client& client, const std::string& bucket) -> std::expected<std::string, CommandError> {
        auto reply = client.put_object(bucket, key, *bytes, content_type, metadata, stop);
        if (!reply) return std::unexpected(map_s3_error(reply.error()));
        if (!reply->etag) return std::unexpected(CommandError::upload("No ETag returned"));
        // Quotes are removed here, as in head_object, so the ETags from the two can be compared
        // directly.
        return strip_quotes(*reply->etag);
      });
}

std::expected<ObjectMetadata, CommandError> AwsS3Provider::head_object(std::string_view key,
                                                                       std::stop_token stop) const {
  return frame(stop)([&](const s3::S3Client& client,
                         const std::string& bucket) -> std::expected<ObjectMetadata, CommandError> {
    auto reply = client.head_object(bucket, key, stop);
    if (!reply) return std::unexpected(map_s3_error(reply.error()));
    ObjectMetadata out;
    // A missing or negative length is reported as size 0.
    out.size = static_cast<std::uint64_t>(std::max<std::int64_t>(reply->content_length.value_or(0), 0));
    out.content_type = reply->content_type;
    if (reply->etag) out.etag = strip_quotes(*reply->etag);
    if (reply->last_modified) out.last_modified = whole_seconds(*reply->last_modified);
    out.metadata = reply->metadata;
    return out;
  });
}

std::expected<void, CommandError> AwsS3Provider::delete_object(std::string_view key,
                                                               std::stop_token stop) const {
  return frame(stop)(
      [&](const s3::S3Client& client, const std::string& bucket) -> std::expected<void, CommandError> {
        auto reply = client.delete_object(bucket, key, stop);
        if (!reply) return std::unexpected(map_s3_error(reply.error()));
        return {};
      });
}

std::expected<std::string, CommandError> AwsS3Provider::presigned_url(std::string_view key,
                                                                      std::uint64_t expires_in,
                                                                      PresignMethod method) const {
  // Runs with an empty stop token, since the method takes none. The frame supplies credentials and
  // bucket before the lambda checks its arguments, so a credential error is reported ahead of a
  // bad expiry or method.
  return frame({})([&](const s3::S3Client& client,
                       const std::string& bucket) -> std::expected<std::string, CommandError> {
    auto config = s3::PresigningConfig::expires_in(expires_in);
    if (!config) return std::unexpected(CommandError::config("Invalid presigning config: " + config.error()));
    s3::PresignOperation operation{};
    switch (method) {
      case PresignMethod::Get:
        operation = s3::PresignOperation::GetObject;
        break;
      case PresignMethod::Put:
        operation = s3::PresignOperation::PutObject;
        break;
      case PresignMethod::Delete:
        operation = s3::PresignOperation::DeleteObject;
        break;
      case PresignMethod::Post:
        // Config is not an authentication error, so this returns without a refresh.
        return std::unexpected(CommandError::config("POST method not supported for presigned URLs"));
    }
    auto url = client.presign(operation, bucket, key, *config);
    if (!url) {
      return std::unexpected(
          CommandError::network("Failed to generate presigned URL: " + std::string(url.error().kind_text())));
    }
    return std::move(*url);
  });
}

// Reads or fills the cache of credentials_provider_ but leaves credential_cache_ alone. The result
// can therefore be a cached set and not a new one from the STS source.
std::expected<StsCredentials, CommandError> AwsS3Provider::get_credentials() const {
  return credentials_provider_->get_credentials();
}

}  // namespace tessora::upload
