#include "upload/transfer/completion.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "support/crypto.hpp"
#include "support/log.hpp"
#include "upload/transfer/progress_tracker.hpp"

namespace tessora::upload {

namespace {

// Completions in flight and the ETags of those that succeeded lately, by upload id.
class CompletionGate {
 public:
  // Waits until no completion of `upload_id` is in flight; the ETag of an earlier success, or none (the
  // caller then holds the id and must call leave()).
  std::optional<std::string> enter(const std::string& upload_id) {
    std::unique_lock lock(mutex_);
    done_changed_.wait(lock, [&] { return !busy_.contains(upload_id); });
    if (auto it = done_.find(upload_id); it != done_.end()) return it->second;
    busy_.insert(upload_id);
    return std::nullopt;
  }
  void leave(const std::string& upload_id, const std::optional<std::string>& etag) {
    {
      std::lock_guard lock(mutex_);
      busy_.erase(upload_id);
      if (etag) {
        done_[upload_id] = *etag;
        order_.push_back(upload_id);
        if (order_.size() > kKept) {
          done_.erase(order_.front());
          order_.pop_front();
        }
      }
    }
    done_changed_.notify_all();
  }

 private:
  static constexpr std::size_t kKept = 256;
  std::mutex mutex_;
  std::condition_variable done_changed_;
  std::unordered_set<std::string> busy_;
  std::unordered_map<std::string, std::string> done_;
  std::deque<std::string> order_;
};

CompletionGate& gate() {
  static CompletionGate g;
  return g;
}

std::string bare_lower(std::string_view etag) {
  std::string out;
  for (char c : etag) {
    if (c == '"') continue;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

bool is_hex_md5(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c));
         });
}

bool is_no_such_upload(const CommandError& e) {
  return e.message().starts_with("Multipart upload not found") ||
         e.message().find("NoSuchUpload") != std::string::npos;
}

bool is_definite_refusal(const CommandError& e) {
  switch (e.kind()) {
    case CommandError::Kind::Auth:
    case CommandError::Kind::StsToken:
    case CommandError::Kind::StsTokenExpired:
    case CommandError::Kind::Config:
      return true;
    default:
      return false;
  }
}

// A failure after which the same request may succeed: the network, or the store busy or failing inside.
bool may_pass(const CommandError& e) {
  if (e.kind() == CommandError::Kind::Network) return true;
  const std::string& m = e.message();
  for (std::string_view code :
       {"InternalError", "ServiceUnavailable", "SlowDown", "RequestTimeout", "500", "503"}) {
    if (m.find(code) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string multipart_etag(const std::vector<CompletedPart>& parts) {
  std::string joined;
  joined.reserve(parts.size() * 16);
  for (const CompletedPart& part : parts) {
    const std::string hex = bare_lower(part.etag);
    if (!is_hex_md5(hex)) return {};
    for (std::size_t i = 0; i < 32; i += 2) {
      joined.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
  }
  return support::md5_hex(joined) + "-" + std::to_string(parts.size());
}

std::expected<std::string, CommandError> complete_settled(const StorageProvider& provider,
                                                          std::string_view key, const std::string& upload_id,
                                                          std::vector<CompletedPart> parts,
                                                          std::uint64_t size, support::Sleeper& sleeper) {
  if (auto earlier = gate().enter(upload_id)) {
    log::info(kUploaderTarget, "Multipart upload {} was completed by an earlier run", upload_id);
    return *earlier;
  }
  const std::string expected = multipart_etag(parts);
  std::optional<CommandError> last;
  std::optional<std::string> etag;
  for (std::uint32_t attempt = 1; attempt <= kCompleteAttempts && !etag; ++attempt) {
    // No stop token: a completion cut half-way leaves the store's outcome unknown to the run.
    auto completed = provider.complete_multipart_upload(key, upload_id, parts);
    if (completed) {
      etag = std::move(*completed);
      break;
    }
    last = std::move(completed.error());
    if (is_definite_refusal(*last)) break;
    // The outcome is unclear (an answer lost or late, an upload the store no longer knows): the store says
    // whether the object was made from these parts.
    if (auto head = provider.head_object(key);
        head && head->size == size && (expected.empty() || bare_lower(head->etag.value_or("")) == expected)) {
      log::info(kUploaderTarget,
                "Completion of multipart upload {} failed ({}), but the store holds the object with its size "
                "and ETag: completed",
                upload_id, *last);
      etag = head->etag.value_or("");
      break;
    }
    if (is_no_such_upload(*last) || !may_pass(*last) || attempt == kCompleteAttempts) break;
    log::warn(kUploaderTarget, "Completion of multipart upload {} failed (attempt {}), sending it again: {}",
              upload_id, attempt, *last);
    (void)sleeper.sleep_for(std::chrono::seconds(1LL << (attempt - 1)), {});
  }
  gate().leave(upload_id, etag);
  if (etag) return *etag;
  return std::unexpected(*last);
}

}  // namespace tessora::upload
