// Secrets removed from texts that came from a peer (a service's or a store's error message) before those
// texts become errors, log lines or events.
//
// `redact_secrets` replaces every occurrence of each known secret with "***", then every word shaped like a
// credential: an access key id (AKIA/ASIA/AROA/AIDA + 12 or more capitals or digits, "STS." or "LTAI" +
// 8 or more letters or digits) and any run of 32 or more Base64/URL-safe characters holding capitals, small
// letters and digits (secrets and session tokens). Other text is kept as it was.
// Thread safety: pure.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace tessora::support {

inline constexpr std::string_view kRedactedMark = "***";

// Known secrets shorter than this are not searched for (they would match ordinary words).
inline constexpr std::size_t kMinKnownSecretLength = 4;

[[nodiscard]] std::string redact_secrets(std::string_view text, std::span<const std::string_view> known = {});
[[nodiscard]] std::string redact_secrets(std::string_view text,
                                         std::initializer_list<std::string_view> known);

}  // namespace tessora::support
