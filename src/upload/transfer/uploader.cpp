// The entry of one upload run, the single-request path and the exact file read.
#include "upload/transfer/uploader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "support/crypto.hpp"
#include "support/log.hpp"
#include "support/paths.hpp"
#include "upload/oss/provider_factory.hpp"
#include "upload/oss/sts/sts_response.hpp"

namespace tessora::upload {

namespace {

// Measured on the steady clock, so a change of the wall clock cannot distort it. The cast
// truncates: 1999 microseconds count as 1 ms.
std::uint64_t elapsed_ms(support::Clock& clock, std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - start).count());
}

std::string not_a_file_text(std::string_view path) {
  return fmt::format("Not a regular file: {}", path);
}

}  // namespace

// clock_ and sleeper_ are initialised from options_, not from the moved-from parameter, so
// options_ has to be declared before them in the class.
Uploader::Uploader(UploaderOptions options)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : support::system_clock()),
      sleeper_(options_.sleeper != nullptr ? *options_.sleeper : support::thread_sleeper()) {
  // A factory given by the caller is kept. The default one captures its own copy of the region, so
  // it does not depend on options_ staying where it is.
  if (!options_.make_provider) {
    options_.make_provider = [region = options_.region](AuthContext auth) {
      return create_storage_provider_for_region(region, std::move(auth));
    };
  }
}

std::string remote_url(const StorageProvider& provider, std::string_view key) {
  auto credentials = provider.get_credentials();
  if (credentials) return fmt::format("oss://{}/{}", credentials->bucket, key);
  log::warn(kUploaderTarget, "Failed to get credentials for remote URL, using fallback: {}",
            credentials.error());
  return fmt::format("oss://unknown/{}", key);
}

namespace {

// False for a file that the system sizes at 0 but that gives bytes (/proc, /sys): its content is made
// when it is read and its size says nothing of it.
bool has_real_size(int fd, const struct stat& st) {
  // Probing is limited to regular files with a reported size of 0. One byte is tried at offset 0:
  // getting it proves the size wrong, while end of file or a read error lets the size stand. pread
  // leaves the file position alone.
  if (!S_ISREG(st.st_mode) || st.st_size != 0) return true;
  char byte = 0;
  ssize_t n = 0;
  do {
    n = ::pread(fd, &byte, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n <= 0;
}

// Reads exactly `size` bytes of the open file `fd` from `offset`, at most `block` bytes a call, handing each
// read's bytes to `on_read` before the next one. Io "early eof" when the file ends first.
template <class OnRead>
std::expected<SharedBytes, CommandError> read_open_range(int fd, std::uint64_t offset, std::uint64_t size,
                                                         std::uint64_t block, OnRead&& on_read) {
  // Not zeroed: every byte is read into it, or the buffer is dropped.
  auto buffer = std::make_shared<Bytes>(static_cast<std::size_t>(size));
  // Bytes below `filled` are read and already handed to on_read. pread may return less than asked,
  // so each turn asks for what is left, capped at `block`: 600 KiB with 256 KiB blocks takes 256,
  // 256 and 88 KiB when no read is short. A size of 0 skips the loop and gives an empty buffer.
  std::uint64_t filled = 0;
  while (filled < size) {
    const ssize_t n =
        ::pread(fd, buffer->data() + filled, static_cast<std::size_t>(std::min(size - filled, block)),
                static_cast<off_t>(offset + filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(CommandError::from_io_error(std::error_code(errno, std::generic_category())));
    }
    if (n == 0) return std::unexpected(CommandError::from_io_error(std::string("early eof")));
    // The pieces arrive in file order without gaps or overlap, which a running digest depends on.
    on_read(std::span<const std::uint8_t>(buffer->data() + filled, static_cast<std::size_t>(n)));
    filled += static_cast<std::uint64_t>(n);
  }
  return SharedBytes(std::move(buffer));
}

// The same for `path`, opened for this read alone.
template <class OnRead>
std::expected<SharedBytes, CommandError> read_range(const std::string& path, std::uint64_t offset,
                                                    std::uint64_t size, std::uint64_t block,
                                                    OnRead&& on_read) {
  if (support::holds_nul(path)) return std::unexpected(CommandError::from_io_error(not_a_file_text(path)));
  // Without blocking, so a FIFO put in the file's place cannot hold the runner.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(CommandError::from_io_error(std::error_code(errno, std::generic_category())));
  struct stat st {};
  // Directories are let through here, so that the read itself fails with the system's own error
  // instead of "Not a regular file". has_real_size comes last because it needs the mode and size
  // that fstat filled in.
  if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) || !has_real_size(fd, st)) {
    ::close(fd);
    return std::unexpected(CommandError::from_io_error(not_a_file_text(path)));
  }
  auto read = read_open_range(fd, offset, size, block, std::forward<OnRead>(on_read));
  ::close(fd);
  return read;
}

// Small enough that a block just read is still in the cache when both digests go over it.
constexpr std::uint64_t kHashedReadBlock = 256 * 1024;

}  // namespace

std::expected<SharedBytes, CommandError> Uploader::read_file_range(const std::string& path,
                                                                   std::uint64_t offset, std::uint64_t size) {
  // With the block equal to the size, each pread asks for all that is left. No digest is wanted,
  // so the callback does nothing.
  return read_range(path, offset, size, size, [](std::span<const std::uint8_t>) {});
}

std::expected<Uploader::PartRead, CommandError> Uploader::read_part(const std::string& path,
                                                                    std::uint64_t offset, std::uint64_t size,
                                                                    bool with_sha256) {
  // The hasher is fed block by block as the file is read, so the digests cover exactly the bytes
  // returned and need no second pass over the part. finish is reached after a full read, never
  // after an error.
  support::Md5Sha256 hasher(with_sha256);
  auto bytes = read_range(path, offset, size, kHashedReadBlock,
                          [&hasher](std::span<const std::uint8_t> read) { hasher.update(read); });
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return PartRead{std::move(*bytes), hasher.finish()};
}

// Reads through the descriptor the RunFile already holds and leaves it open, whereas the path
// overload opens and closes the file on each call. Parts read this way therefore come from the
// same file even if another is renamed over the path. Since pread takes the offset as an argument,
// concurrent part reads do not disturb each other.
std::expected<Uploader::PartRead, CommandError> Uploader::read_part(const RunFile& file, std::uint64_t offset,
                                                                    std::uint64_t size, bool with_sha256) {
  support::Md5Sha256 hasher(with_sha256);
  auto bytes = read_open_range(file.fd(), offset, size, kHashedReadBlock,
                               [&hasher](std::span<const std::uint8_t> read) { hasher.update(read); });
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return PartRead{std::move(*bytes), hasher.finish()};
}

// Goes in a fixed order: check the file, load the sign-in, build the provider, transfer. A file
// already known to have a new size still goes as far as the provider when the task has an upload
// id, because aborting that upload needs one.
std::expected<UploadTask, CommandError> Uploader::upload_task(UploadTask task,
                                                              std::shared_ptr<RunContext> run) {
  const std::string id = task.id.to_string();
  log::info(kUploaderTarget, "Starting upload for task {}", id);

  struct stat st {};
  // A C string ends at its first NUL, so stat would look at a shorter, different path; holds_nul
  // therefore runs first.
  if (support::holds_nul(task.file_path) || ::stat(task.file_path.c_str(), &st) != 0) {
    return std::unexpected(CommandError::file("File not found: " + task.file_path));
  }
  // A FIFO, socket or device has no fixed content, and reading it could wait for ever.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return std::unexpected(CommandError::from_io_error(not_a_file_text(task.file_path)));
  }
  // A file that changed since its plan was made would be sent as a mix of old plan and new bytes.
  const bool resized = S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) != task.file_size;
  // Without an upload id the task names nothing to abort, so the run can end before any sign-in is
  // read. With one, the size change is dealt with below. Directories are never counted as resized.
  if (resized && !task.upload_id) {
    return std::unexpected(CommandError::file(
        fmt::format("File size changed since the task was created: {} (expected {} bytes, found {})",
                    task.file_path, task.file_size, static_cast<std::uint64_t>(st.st_size))));
  }

  auto auth = load_sts_config(*options_.stores, options_.region, options_.unsealer);
  if (!auth) return std::unexpected(auth.error());
  // make_provider consumes the context, but a rejection after the transfer has to be recorded
  // against the sign-in that was used, so a copy is kept.
  const AuthContext signed_in = *auth;
  auto provider = options_.make_provider(std::move(*auth));
  if (!provider) return std::unexpected(provider.error());
  if (resized) {
    // Its upload holds parts of another version of the file: it can never be completed.
    const CommandError changed = CommandError::file(
        fmt::format("File changed during the upload: {} (size {} -> {} bytes)", task.file_path,
                    task.file_size, static_cast<std::uint64_t>(st.st_size)));
    log::warn(kUploaderTarget, "Multipart upload failed, aborting upload {}: {}", *task.upload_id, changed);
    if (auto aborted = (*provider)->abort_multipart_upload(task.remote_path, *task.upload_id); !aborted) {
      log::error(kUploaderTarget, "Failed to abort multipart upload {}: {}", *task.upload_id,
                 aborted.error());
    }
    // Reported even when the abort failed, and before the error is returned: otherwise a later run
    // could continue an upload whose parts come from the old content.
    run->upload_aborted(*task.upload_id);
    return std::unexpected(changed);
  }
  auto outcome = transfer(task, std::move(*provider), run);
  // Other errors leave the refused state untouched, so a network or file failure does not hold
  // back further runs.
  if (!outcome && is_sign_in_rejected(outcome.error())) note_refused_sign_in(signed_in);
  return outcome;
}

std::expected<UploadTask, CommandError> Uploader::transfer(UploadTask& task,
                                                           std::unique_ptr<StorageProvider> provider,
                                                           const std::shared_ptr<RunContext>& run) {
  const std::string id = task.id.to_string();
  const std::uint64_t chunk_size = run->config().chunk_size;
  // Both conditions must hold. With a chunk size of 8 MiB, a file of exactly 8 MiB fails the
  // strict comparison and goes out as one request; one byte more passes it, but the file must also
  // reach kMultipartMinimum.
  const bool multipart = task.file_size >= kMultipartMinimum && task.file_size > chunk_size;
  if (multipart) return multipart_upload(task, std::move(provider), run);

  if (task.upload_id) {
    log::warn(
        kUploaderTarget,
        "Task {} has upload_id but file size ({} bytes) is too small for multipart upload, switching to "
        "simple upload",
        id, task.file_size);
    // The single request makes no use of the earlier multipart upload, whose parts would otherwise
    // stay at the store. A failed abort is logged and the run goes on.
    auto aborted = provider->abort_multipart_upload(task.remote_path, *task.upload_id, run->stop_token());
    if (!aborted) {
      log::warn(kUploaderTarget, "Failed to abort previous multipart upload for task {}: {}", id,
                aborted.error());
    }
    run->upload_aborted(*task.upload_id);
    // simple_upload returns this same task, so an id left here would travel back with the
    // completed task.
    task.upload_id.reset();
  }
  return simple_upload(task, *provider, *run);
}

namespace {

// Identifies a sign-in by a hash, so the refused one can be remembered without keeping its token.
// The newline keeps pairs apart that would otherwise join to the same text, such as "ab" with "c"
// and "a" with "bc".
std::string sign_in_digest(const AuthContext& auth) {
  return support::sha256_hex(auth.user_id + '\n' + auth.token);
}

// Least time between two reads of the store while a sign-in stands refused: 200 ms after the last
// check the flag alone answers, at 500 ms the store is read again.
constexpr std::chrono::milliseconds kSignInRecheck{500};

}  // namespace

// Remembers which sign-in was refused, for sign_in_refused to compare with the stored one. Setting
// the check time here puts off the first re-read by a full interval.
void Uploader::note_refused_sign_in(const AuthContext& auth) {
  std::lock_guard lock(sign_in_mutex_);
  refused_sign_in_ = sign_in_digest(auth);
  sign_in_checked_ = clock_.steady_now();
  // exchange returns the previous value, so several runs refused in a row log the warning once.
  if (!sign_in_refused_.exchange(true))
    log::warn(kUploaderTarget, "The service refused the stored sign-in; uploads wait for a new sign-in");
}

// While nothing is refused, a single load of the flag answers, without the lock or a file read.
// Otherwise the lock covers both the comparison and the reset, so a refusal noted at the same time
// cannot be half overwritten.
bool Uploader::sign_in_refused() {
  if (!sign_in_refused_.load()) return false;
  std::lock_guard lock(sign_in_mutex_);
  const auto now = clock_.steady_now();
  if (now - sign_in_checked_ < kSignInRecheck) return sign_in_refused_.load();
  sign_in_checked_ = now;
  auto auth = load_sts_config(*options_.stores, options_.region, options_.unsealer);
  // Signed out, or signed in anew: the refused sign-in is no longer the one runs would use.
  if (auth && sign_in_digest(*auth) == refused_sign_in_) return true;
  // A load that fails for any reason also ends up here. The next run then meets the load error
  // itself in upload_task, which returns it without raising the flag.
  refused_sign_in_.clear();
  sign_in_refused_.store(false);
  log::info(kUploaderTarget, "The stored sign-in changed; waiting uploads go on");
  return false;
}

// Loads the sign-in afresh and builds its own provider, since no run is left to borrow one from.
// The lambda folds the three possible failures into one result, so they share a single log line.
void Uploader::abort_upload(const Uuid& task_id, const std::string& key, const std::string& upload_id) {
  const std::string id = task_id.to_string();
  log::info(kUploaderTarget, "Aborting multipart upload {} of cancelled task {}", upload_id, id);
  auto aborted = [&]() -> std::expected<void, CommandError> {
    auto auth = load_sts_config(*options_.stores, options_.region, options_.unsealer);
    if (!auth) return std::unexpected(auth.error());
    auto provider = options_.make_provider(std::move(*auth));
    if (!provider) return std::unexpected(provider.error());
    return (*provider)->abort_multipart_upload(key, upload_id);
  }();
  if (!aborted) {
    log::error(kUploaderTarget, "Failed to abort multipart upload {}: {}", upload_id, aborted.error());
    return;
  }
  log::info(kUploaderTarget, "Aborted multipart upload {} of cancelled task {}", upload_id, id);
}

// Works like abort_upload, but removes a whole object by its key rather than the parts under an
// upload id.
void Uploader::discard_object(const Uuid& task_id, const std::string& key) {
  const std::string id = task_id.to_string();
  log::info(kUploaderTarget, "Deleting object {} of cancelled task {}", key, id);
  auto deleted = [&]() -> std::expected<void, CommandError> {
    auto auth = load_sts_config(*options_.stores, options_.region, options_.unsealer);
    if (!auth) return std::unexpected(auth.error());
    auto provider = options_.make_provider(std::move(*auth));
    if (!provider) return std::unexpected(provider.error());
    return (*provider)->delete_object(key);
  }();
  if (!deleted) {
    log::error(kUploaderTarget, "Failed to delete object {} of cancelled task {}: {}", key, id,
               deleted.error());
    return;
  }
  log::info(kUploaderTarget, "Deleted object {} of cancelled task {}", key, id);
}

// Sends the file as one request and reports it as a single part with index 0, so the scheduler
// handles its events like those of a multipart run. The content is held in memory as a whole.
std::expected<UploadTask, CommandError> Uploader::simple_upload(UploadTask& task, StorageProvider& provider,
                                                                RunContext& run) {
  const std::string id = task.id.to_string();
  log::info(kUploaderTarget, "Using simple upload for task {}", id);
  ProgressTracker tracker(
      task.id, task.file_size, 1, [&run](UploadEvent e) { run.emit(std::move(e)); }, clock_);

  // Asks for exactly the planned size: a file that shrank after the check in upload_task fails
  // with "early eof", and bytes appended since then are not sent.
  auto body = read_file_range(task.file_path, 0, task.file_size);
  if (!body) return std::unexpected(body.error());
  // Last point where a stop leaves nothing to tidy up: storing_object has not been called, so the
  // scheduler has no object to delete.
  if (run.stop_token().stop_requested()) return std::unexpected(CommandError::upload("Upload stopped"));

  run.emit(event::ChunkUploadStarted{task.id, 0, task.file_size});
  run.storing_object();
  // Taken after the file was read, so the reported duration covers the request alone.
  const auto start = clock_.steady_now();
  auto etag =
      provider.put_object(task.remote_path, std::move(*body), std::nullopt, nullptr, run.stop_token());
  if (!etag) return std::unexpected(etag.error());
  const std::uint64_t duration = elapsed_ms(clock_, start);

  // Progress moves in one step, from nothing to the full size, once the store has answered with an
  // ETag.
  if (auto counted = tracker.apply_chunk_progress(task.file_size); !counted) {
    return std::unexpected(counted.error());
  }
  task.set_status(TaskStatus::Completed);
  // Goes out before TaskCompleted, so the scheduler has the part and its ETag recorded when the
  // completion is announced.
  run.emit(event::ChunkUploadCompleted{task.id, 0, *etag});
  log::info(kUploaderTarget, "Simple upload completed, task status updated to Completed for task {}", id);
  run.emit(event::TaskCompleted{task.id, remote_url(provider, task.remote_path), duration});
  log::info(kUploaderTarget, "Simple upload completed for task {} in {}ms", id, duration);
  return task;
}

}  // namespace tessora::upload
