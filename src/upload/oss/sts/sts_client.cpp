/*
 * Fetches storage credentials with one POST to the service. get_credentials forwards to
 * get_credentials_until with an empty stop token; that method sends the request through the shared
 * client, checks transport and status, and lets parse_sts_response read the body. The record's
 * texts are then moved into StsCredentials and an expiration is added from the clock. Nothing is
 * kept between calls, so each call costs a request.
 */
#include "upload/oss/sts/sts_client.hpp"

#include <cstdio>

#include "support/debug_quote.hpp"
#include "upload/oss/stall_limit.hpp"

namespace tessora::upload {
namespace {

// One line on standard output, flushed at once so that it interleaves correctly with other writers.
void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

support::http::Client make_sts_http_client() {
  // Never destroyed: runs may still be under way while the process ends.
  static const auto* shared = [] {
    support::http::ClientOptions options;
    options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kStsRequestTimeout);
    return new support::http::Client(options);
  }();
  return *shared;
}

ServiceStsClient::ServiceStsClient(StsRecordKind kind, AuthContext auth, support::http::Client client,
                                   support::Clock& clock)
    : kind_(kind), auth_(std::move(auth)), client_(std::move(client)), clock_(clock) {}

OssProvider ServiceStsClient::provider_type() const {
  return kind_ == StsRecordKind::Aliyun ? OssProvider::Aliyun : OssProvider::AwsS3;
}

std::unique_ptr<StsProvider> ServiceStsClient::clone_box() const {
  // The copy takes its client from make_sts_http_client and not from client_, so a client passed
  // to the constructor is not carried over.
  if (kind_ == StsRecordKind::Aliyun)
    return std::make_unique<AliyunStsClient>(auth_, make_sts_http_client(), clock_);
  return std::make_unique<AwsS3StsClient>(auth_, make_sts_http_client(), clock_);
}

std::expected<StsCredentials, CommandError> ServiceStsClient::get_credentials() {
  return get_credentials_until({});
}

std::expected<StsCredentials, CommandError> ServiceStsClient::get_credentials_until(std::stop_token stop) {
  if (kind_ == StsRecordKind::Aliyun)
    print_line("auth_context userId: " + support::debug_quote(auth_.user_id));

  support::http::Request request;
  request.method = "POST";
  request.url = auth_.api_base_url + "/velkor-material/oss";
  request.headers = {
      {"Accept", "*/*"},
      {"x-user-id", auth_.user_id},
      {"x-token", auth_.token},
      {"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
  };
  // This works beside the client's 30 s limit: in a test-hook build a value of 5 ends a silent
  // exchange sooner, while 3600 still leaves the 30 s limit in force.
  request.stall_timeout = storage_stall_limit();
  auto response = client_.send(request, std::move(stop));
  if (!response) {
    const support::http::HttpError& e = response.error();
    if (e.in_body())
      return std::unexpected(CommandError::network("Failed to read response body: " + e.display()));
    return std::unexpected(CommandError::network("Failed to request STS credentials: " + e.display()));
  }
  if (!response->is_success()) {
    return std::unexpected(CommandError::network("STS API request failed with status: " +
                                                 support::http::status_text(response->status)));
  }
  // The service's error message may repeat the token, so it is handed over for redaction.
  const std::string_view known[] = {auth_.token};
  auto record = parse_sts_response(response->text(), kind_, known);
  if (!record) return std::unexpected(std::move(record.error()));

  // The record has no expiry field, so the lifetime is fixed by kind. With the 300 s refresh
  // margin, a cache serves Aliyun credentials for 1500 s and S3 ones for 3300 s.
  const auto lifetime =
      kind_ == StsRecordKind::Aliyun ? std::chrono::seconds(1800) : std::chrono::seconds(3600);
  StsCredentials credentials{
      .access_key_id = std::move(record->sts_access_key_id),
      .access_key_secret = std::move(record->sts_access_key_secret),
      .security_token = std::move(record->sts_access_security_token),
      .endpoint = std::move(record->sts_end_point),
      .region = std::move(record->sts_region),
      .bucket = std::move(record->bucket),
      .expiration = clock_.now() + lifetime,
  };
  // The bucket is read from credentials because the record's own string has been moved from.
  print_line(std::string(kind_ == StsRecordKind::Aliyun
                             ? "Successfully obtained Aliyun STS credentials for bucket: "
                             : "Successfully obtained AWS S3 STS credentials for bucket: ") +
             credentials.bucket);
  return credentials;
}

}  // namespace tessora::upload
