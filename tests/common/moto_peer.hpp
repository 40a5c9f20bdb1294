// A signature-checking S3 for tests: `moto_server` started on a free loopback port, prepared while its first
// few requests go unchecked (an IAM user with a long-term key, a role that may use S3, a bucket), then
// switched to checking every request's signature and permissions. Stopped by pid when the object goes.
// Where TESSORA_MOTO_FORK names the socket of tests/peers/moto-fork (scripts/test starts one), the server is
// forked from there, with moto already imported; otherwise, or when that socket does not answer, it is
// started as a process of its own.
//
// Presigned URLs: moto 5 answers query-authenticated requests only while checks are off, so
// `set_checks(false)` exists for them; everything else runs with checks on.
//
// Fails loudly (aborts the test binary with a message) when moto_server is missing: it is part of the machine
// image and cannot be installed here. Not for production code. Thread safety: calls from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "upload/oss/s3/sigv4.hpp"

namespace tessora::test {

struct TemporaryCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;
};

class MotoPeer {
 public:
  static constexpr std::string_view kRegion = "us-east-1";

  // Starts moto_server, prepares IAM and creates `bucket` (a valid S3 name).
  explicit MotoPeer(std::string bucket = "tessora-test");
  ~MotoPeer();
  MotoPeer(const MotoPeer&) = delete;
  MotoPeer& operator=(const MotoPeer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  // "http://127.0.0.1:<port>".
  [[nodiscard]] std::string endpoint() const;
  [[nodiscard]] const std::string& bucket() const { return bucket_; }
  // The IAM user's long-term key (allowed everything) and the role it may assume (allowed s3:*).
  [[nodiscard]] const upload::s3::SigningCredentials& user_key() const { return user_key_; }
  [[nodiscard]] const std::string& role_arn() const { return role_arn_; }

  // Fresh credentials from moto's STS AssumeRole of the role; fails the current test on error.
  [[nodiscard]] TemporaryCredentials assume_role() const;

  // Turns signature and permission checks on or off for the requests that follow.
  void set_checks(bool on) const;

  // One request signed with `key` (service "s3", "iam" or "sts"); returns status and body.
  struct Reply {
    int status = 0;
    std::string body;
  };
  Reply signed_request(std::string_view service, std::string_view method, std::string_view path,
                       std::string_view body, const upload::s3::SigningCredentials& key,
                       std::string_view content_type = {},
                       std::span<const upload::s3::QueryParam> query = {}) const;

  // The object keys of the multipart uploads still open in the bucket (ListMultipartUploads, signed with
  // fresh role credentials); fails the current test when the listing fails.
  [[nodiscard]] std::vector<std::string> open_uploads() const;

 private:
  void spawn_server(const std::string& log_path);
  [[nodiscard]] bool server_ended() const;
  void wait_until_served(const std::string& log_path) const;
  void prepare();

  pid_t pid_ = -1;
  bool forked_ = false;  // pid_ is a server forked by moto-fork, not a child of this process
  std::uint16_t port_ = 0;
  std::string bucket_;
  upload::s3::SigningCredentials user_key_;
  std::string role_arn_;
};

// The body of POST /__control/sts-moto that makes the fake service's STS route hand out moto's temporary
// credentials for `moto.bucket()` (with a secret that does not match when `wrong_secret`).
[[nodiscard]] std::string fake_service_moto_mode(const MotoPeer& moto, bool wrong_secret = false);

}  // namespace tessora::test
