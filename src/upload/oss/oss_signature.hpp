// OSS header signature version 1: the request header map, the canonical "x-oss-" block, the string to sign
// and its HMAC-SHA1 signature, over credentials given by the caller.
//
// Owns only the computation; where credentials come from and when requests are signed is aliyun.hpp's
// business. Pure functions; they never log (the string to sign holds the security token).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "upload/oss/sts/sts_provider.hpp"

namespace tessora::upload {

// Request headers: lower-case names, several values per name in insertion order. `set` replaces every value
// the name held (the replacement takes the place of the name's first value).
class HeaderMap {
 public:
  void set(std::string name, std::string value);
  void add(std::string name, std::string value);
  [[nodiscard]] std::optional<std::string_view> first(std::string_view name) const;
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// Visible ASCII (0x20-0x7E) and tab only.
[[nodiscard]] bool is_visible_ascii(std::string_view value);

// Every "x-oss-" pair whose value is visible ASCII, sorted stably by name, as "name:value\n" lines.
[[nodiscard]] std::string canonical_oss_headers(const HeaderMap& headers);

// verb, Content-MD5, Content-Type, Date (or the expiry in decimal), the x-oss- block, then "/" + bucket +
// resource; lines joined by "\n", none after the resource.
[[nodiscard]] std::string oss_string_to_sign(std::string_view verb, std::string_view bucket,
                                             std::string_view resource, const HeaderMap& headers,
                                             std::optional<std::int64_t> expiry);

// "OSS " + access key id + ":" + Base64(HMAC-SHA1(secret, string to sign)).
[[nodiscard]] std::string oss_authorization(const StsCredentials& credentials, std::string_view verb,
                                            std::string_view resource, const HeaderMap& headers,
                                            std::optional<std::int64_t> expiry);

}  // namespace tessora::upload
