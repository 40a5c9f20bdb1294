// Uploader: the transfer of one task's file to object storage (TaskTransfer of the scheduler). One run
// checks the file, reads the signed-in user from the store file of the build region, builds a fresh storage
// provider and sends the file in one request (below 5 MiB or not above the part size) or as a multipart
// upload whose parts go up in parallel under the run's part permits, each with up to four attempts.
//
// Owns the run's working copy of the task, its ProgressTracker and the part bodies in memory (one buffer per
// attempt, read once, hashed as it is read and shared with the provider without copies). It never writes the
// task store or the checkpoint store: the scheduler does that from the events. Log target
// "sync_lib::upload::uploader". Tokens and credentials never reach a log line, an error text or an event.
//
// Sound rules beyond the plain flow: a file whose size differs from the one recorded at creation fails with
// a File error; a short read is an Io error (so a truncated file never completes); an aborted upload, or
// one the store no longer knows, is reported to the run (RunContext::upload_aborted) and never reused, and
// parts of another upload id are never listed for completion. A multipart run reads every part from one
// opened file (RunFile) and fails with the File error "File changed during the upload: ..." as soon as
// that file, or the one at its path, is no longer the one the upload was started from (also across runs:
// the identity travels in the checkpoint); the upload is then aborted. A run that is not the task's first
// aborts the uploads of its object key it does not continue. The completion is sent once and settled by
// asking the store when its outcome is unclear (completion.hpp).
//
// Thread safety: one Uploader serves all runs at once; it keeps no state between runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "support/clock.hpp"
#include "upload/oss/storage_provider.hpp"
#include "upload/task/error.hpp"
#include "upload/task/types.hpp"
#include "upload/transfer/progress_tracker.hpp"
#include "upload/transfer/run_file.hpp"
#include "upload/transfer/sign_in_store.hpp"
#include "upload/transfer/transfer.hpp"

namespace tessora::upload {

// Below this a file always goes in one request, whatever the part size.
inline constexpr std::uint64_t kMultipartMinimum = 5'242'880;
// Attempts of one part: the first and this many retries, waiting 1, 2 and 4 s between them.
inline constexpr std::uint32_t kPartRetries = 3;

using ProviderFactory =
    std::function<std::expected<std::unique_ptr<StorageProvider>, CommandError>(AuthContext auth)>;

struct UploaderOptions {
  std::shared_ptr<StoreFiles> stores;   // REQUIRES: not null
  TokenUnsealer unsealer;               // empty: sealed tokens are refused
  std::string region;                   // the build region
  ProviderFactory make_provider;        // empty: create_storage_provider_for_region(region, ...)
  support::Clock* clock = nullptr;      // durations and progress; null: the system clock
  support::Sleeper* sleeper = nullptr;  // part back-off; null: the thread sleeper
};

class Uploader final : public TaskTransfer {
 public:
  explicit Uploader(UploaderOptions options);

  // One upload run (see the header comment). Errors: File "File not found: <path>" or "File size changed
  // since the task was created: <path> (expected <n> bytes, found <m>)"; the sign-in errors of
  // load_sts_config; the provider's errors unchanged; Io for read failures ("early eof" when the file ends
  // early) and Io "Not a regular file: <path>" for a FIFO, socket or device (never opened blocking); Upload
  // "Incomplete upload: expected <n> chunks, got <m>" and the other verification texts after which the
  // multipart upload is aborted. A stopped run answers Upload "Upload stopped".
  [[nodiscard]] std::expected<UploadTask, CommandError> upload_task(UploadTask task,
                                                                    std::shared_ptr<RunContext> run) override;

  // A new provider from the signed-in user, then the abort; INFO "Aborting multipart upload <upload id> of
  // cancelled task <id>" before, INFO "Aborted multipart upload <upload id> of cancelled task <id>" after,
  // or ERROR "Failed to abort multipart upload <upload id>: <error>".
  void abort_upload(const Uuid& task_id, const std::string& key, const std::string& upload_id) override;

  // A new provider from the signed-in user, then the delete; INFO "Deleting object <key> of cancelled task
  // <id>" before, INFO "Deleted object <key> of cancelled task <id>" after, or ERROR "Failed to delete object
  // <key> of cancelled task <id>: <error>".
  void discard_object(const Uuid& task_id, const std::string& key) override;
  // Reads the store files again (at most every 500 ms) while a refused sign-in is recorded.
  [[nodiscard]] bool sign_in_refused() override;

  // Exactly `size` bytes of `path` from `offset` in one buffer; Io "early eof" when the file ends first,
  // Io "Not a regular file: <path>" for a FIFO, socket or device (opened without blocking) and for a file
  // sized 0 that reads bytes all the same (/proc/self/environ).
  [[nodiscard]] static std::expected<SharedBytes, CommandError> read_file_range(const std::string& path,
                                                                                std::uint64_t offset,
                                                                                std::uint64_t size);

  // A part read by read_file_range and its digests (SHA-256 when `with_sha256`), each block hashed right
  // after it was read, while it is still in the cache.
  struct PartRead {
    SharedBytes bytes;
    PartDigests digests;
  };
  [[nodiscard]] static std::expected<PartRead, CommandError> read_part(const std::string& path,
                                                                       std::uint64_t offset,
                                                                       std::uint64_t size, bool with_sha256);
  // The same from the run's one opened file.
  [[nodiscard]] static std::expected<PartRead, CommandError> read_part(const RunFile& file,
                                                                       std::uint64_t offset,
                                                                       std::uint64_t size, bool with_sha256);

 private:
  struct PartJob;
  [[nodiscard]] std::expected<UploadTask, CommandError> simple_upload(UploadTask& task,
                                                                      StorageProvider& provider,
                                                                      RunContext& run);
  // The run after its sign-in was read: multipart or single request.
  [[nodiscard]] std::expected<UploadTask, CommandError> transfer(UploadTask& task,
                                                                 std::unique_ptr<StorageProvider> provider,
                                                                 const std::shared_ptr<RunContext>& run);
  [[nodiscard]] std::expected<UploadTask, CommandError> multipart_upload(
      UploadTask& task, std::unique_ptr<StorageProvider> provider, const std::shared_ptr<RunContext>& run);
  static void upload_chunk_task(const std::shared_ptr<PartJob>& job);
  [[nodiscard]] static std::expected<CompletedPart, CommandError> upload_chunk_once(const PartJob& job);

  // Records the sign-in of `auth` as refused by the service.
  void note_refused_sign_in(const AuthContext& auth);

  UploaderOptions options_;
  support::Clock& clock_;
  support::Sleeper& sleeper_;
  // The refused sign-in, as a digest of user id and token (never the token itself).
  std::atomic<bool> sign_in_refused_{false};
  std::mutex sign_in_mutex_;
  std::string refused_sign_in_;
  std::chrono::steady_clock::time_point sign_in_checked_{};
};

// "oss://" + bucket + "/" + key from the provider's credentials, or "oss://unknown/" + key (WARN logged).
[[nodiscard]] std::string remote_url(const StorageProvider& provider, std::string_view key);

}  // namespace tessora::upload
