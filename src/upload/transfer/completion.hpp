// The completion of a multipart upload, made once and settled when its outcome is unclear.
//
// The request is never cut by a stall limit (the store may work on it a long time without a byte), and never
// sent twice at once: completions of one upload id in this process wait for each other, and one that
// follows a success answers that success. When the request fails, the store is asked whether the object
// is there with the expected size and multipart ETag before anything is sent again; only a failure that
// may pass (network, a store's internal error) is sent again, after a pause, at most kCompleteAttempts times.
//
// Owns nothing but the process-wide record of completions in flight. Log target "sync_lib::upload::uploader".
// Thread safety: may be called from any thread at once.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "support/clock.hpp"
#include "upload/oss/storage_provider.hpp"
#include "upload/task/error.hpp"

namespace tessora::upload {

inline constexpr std::uint32_t kCompleteAttempts = 3;

// The ETag a store gives an object assembled from `parts` (hex MD5 of the parts' binary MD5s, "-", their
// number), lower case without quotes; empty when a part's ETag is not a hex MD5.
[[nodiscard]] std::string multipart_etag(const std::vector<CompletedPart>& parts);

// Completes `upload_id` of `key` from `parts` (ascending part numbers), whose object holds `size` bytes.
// Answers the ETag (the completion's, or the one the store showed when it was asked), or the last error.
[[nodiscard]] std::expected<std::string, CommandError> complete_settled(
    const StorageProvider& provider, std::string_view key, const std::string& upload_id,
    std::vector<CompletedPart> parts, std::uint64_t size, support::Sleeper& sleeper);

}  // namespace tessora::upload
