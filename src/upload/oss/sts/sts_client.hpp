// The service API's STS route as a credential source: `AliyunStsClient` and `AwsS3StsClient` each send
// POST <api_base_url>/velkor-material/oss with the user's id and token and turn the reply into
// `StsCredentials` (expiring 1800 s or 3600 s after the reply was read). They cache nothing.
//
// Owns the request, the status and body handling and the two standard-output lines; the reply format is
// sts_response.hpp's. Never prints or logs the token, the access key secret or the security token.
// Thread safety: `get_credentials` may run on several threads at once; fields never change after
// construction.
#pragma once

#include <chrono>
#include <memory>

#include "support/clock.hpp"
#include "support/http.hpp"
#include "upload/oss/sts/sts_provider.hpp"
#include "upload/oss/sts/sts_response.hpp"

namespace tessora::upload {

// Whole-exchange limit of every STS request.
inline constexpr std::chrono::seconds kStsRequestTimeout{30};

// The process's HTTP client with the STS time limit: every copy shares one connection pool, so the
// credential fetch of each upload run reuses a connection to the service.
[[nodiscard]] support::http::Client make_sts_http_client();

class ServiceStsClient : public StsProvider {
 public:
  // REQUIRES: `clock` outlives the client and its copies.
  ServiceStsClient(StsRecordKind kind, AuthContext auth, support::http::Client client, support::Clock& clock);

  // One request to the service; errors (all Network but code 100003, which is Auth):
  //   "Failed to request STS credentials: " + client error      (not sent, no reply, time limit)
  //   "STS API request failed with status: " + "500 Internal Server Error"   (body not read)
  //   "Failed to read response body: " + client error
  //   and those of parse_sts_response.
  [[nodiscard]] std::expected<StsCredentials, CommandError> get_credentials() override;
  [[nodiscard]] std::expected<StsCredentials, CommandError> get_credentials_until(
      std::stop_token stop) override;
  [[nodiscard]] OssProvider provider_type() const override;
  // Same kind, a copy of the auth context, a new HTTP client of its own.
  [[nodiscard]] std::unique_ptr<StsProvider> clone_box() const override;

  [[nodiscard]] const AuthContext& auth() const { return auth_; }

 protected:
  [[nodiscard]] support::Clock& clock() const override { return clock_; }

 private:
  StsRecordKind kind_;
  AuthContext auth_;
  support::http::Client client_;
  support::Clock& clock_;
};

// Alibaba Cloud source: prints `auth_context userId: "<id>"` before each request.
class AliyunStsClient final : public ServiceStsClient {
 public:
  explicit AliyunStsClient(AuthContext auth, support::http::Client client = make_sts_http_client(),
                           support::Clock& clock = support::system_clock())
      : ServiceStsClient(StsRecordKind::Aliyun, std::move(auth), std::move(client), clock) {}
};

class AwsS3StsClient final : public ServiceStsClient {
 public:
  explicit AwsS3StsClient(AuthContext auth, support::http::Client client = make_sts_http_client(),
                          support::Clock& clock = support::system_clock())
      : ServiceStsClient(StsRecordKind::AwsS3, std::move(auth), std::move(client), clock) {}
};

}  // namespace tessora::upload
