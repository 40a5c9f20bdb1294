/*
 * Finds or creates a 32-byte key in a private file or in the Secret Service. Both sources read,
 * create when nothing is stored, and read again, so the answer is what the store holds, whoever
 * wrote it. A result is a key, none or an error text; none means that the service could not be
 * used or did not answer in time, and the file source never returns it. The blocking service calls
 * run on a detached thread that shares a ServiceCall with the waiting caller.
 */
#include "shell/secret/key_source.hpp"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "support/crypto.hpp"
#include "support/debug_quote.hpp"

namespace tessora::shell::secret {

namespace {

// Owns one descriptor and closes it on every way out. Copying is deleted because two owners would
// close the same number twice, possibly after it was reused.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

std::string octal_mode(mode_t mode) {
  char text[8];
  // The mask leaves at most four octal digits, so the text fits: 0100644 becomes "0644".
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The key in an existing file, none when there is no file.
std::expected<std::optional<SecretKey>, std::string> read_key_file(const std::filesystem::path& path) {
  const std::string prefix = "Key file " + support::debug_path(path) + ": ";
  // O_NOFOLLOW turns a symbolic link at the last component into ELOOP. O_NONBLOCK keeps the open
  // from hanging on a FIFO, whose type is only tested afterwards.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd.ok()) {
    if (errno == ENOENT) return std::optional<SecretKey>{};
    if (errno == ELOOP) return std::unexpected(prefix + "is a symbolic link");
    return std::unexpected(prefix + std::strerror(errno));
  }
  struct stat info {};
  // Asks the open descriptor, not the path, so the checks hold for the very file that is read even
  // if the name is replaced meanwhile.
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(prefix + std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(prefix + "not a regular file");
  if (info.st_uid != ::geteuid()) return std::unexpected(prefix + "owned by another user");
  // Any group or other bit refuses the file: 0640 leaves 040, while 0600 leaves 0.
  if ((info.st_mode & 0077) != 0) {
    return std::unexpected(prefix + "accessible by other users (mode " + octal_mode(info.st_mode) + ")");
  }
  SecretKey key{};
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so it repeats until the key is full. An early
  // end of file leaves `got` short and fails the size test below.
  while (got < key.size()) {
    const ssize_t n = ::read(fd.get(), key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(prefix + std::strerror(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  char extra = 0;
  // One more read must report end of file; a 33-byte file returns 1 here and is refused.
  if (got != key.size() || ::read(fd.get(), &extra, 1) != 0) {
    // Unlike a memset on a buffer about to die, this wipe is not optimised away.
    OPENSSL_cleanse(key.data(), key.size());
    return std::unexpected(prefix + "not a key of 32 bytes");
  }
  return std::optional<SecretKey>(key);
}

// Publishes a new random key at `path` unless one is there already.
std::expected<void, std::string> create_key_file(const std::filesystem::path& path) {
  const std::string prefix = "Key file " + support::debug_path(path) + ": ";
  auto key = support::random_bytes(32);
  auto suffix = support::random_bytes(8);
  if (!key || !suffix) return std::unexpected(prefix + "random source failed");
  // The temporary file sits in the same directory because link() cannot cross file systems. The
  // random suffix keeps concurrent creators apart.
  const std::filesystem::path temporary =
      path.parent_path() / ("." + path.filename().string() + ".tmp-" + support::to_hex(*suffix));
  // Wrapped in a lambda so that each failure inside still reaches the unlink and the wipe below.
  auto result = [&]() -> std::expected<void, std::string> {
    Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.ok()) return std::unexpected(prefix + std::strerror(errno));
    // The umask can clear bits of the mode given to open; this sets exactly 0600.
    if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(prefix + std::strerror(errno));
    // The bytes are synced before the final name exists, so a crash should not leave that name on
    // an incomplete key.
    if (::write(fd.get(), key->data(), key->size()) != static_cast<ssize_t>(key->size()) ||
        ::fsync(fd.get()) != 0) {
      return std::unexpected(prefix + std::strerror(errno));
    }
    // link() never replaces: a key published by someone else first wins.
    if (::link(temporary.c_str(), path.c_str()) != 0 && errno != EEXIST) {
      return std::unexpected(prefix + std::strerror(errno));
    }
    // Syncing the directory makes the new name durable. This is best effort: the key is already
    // published, so a failure is ignored.
    Fd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.ok()) (void)::fsync(dir.get());
    return {};
  }();
  ::unlink(temporary.c_str());
  // The key is not handed back. Success may also mean that another process's file was found, so
  // the caller has to read the file again.
  OPENSSL_cleanse(key->data(), key->size());
  return result;
}

const SecretSchema* schema() {
  // Static, so the returned pointer stays valid after the call. The null name ends the attribute
  // list.
  static const SecretSchema kSchema = {
      "cc.tessora.sync.SecretBox",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &kSchema;
}
// Look-up and store must use the same value; changing it would leave existing items unfound.
constexpr const char* kPurpose = "secret-box-key";

bool has_session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // A set address is accepted without connecting, so true does not promise that a service answers.
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  struct stat info {};
  return ::stat((std::filesystem::path(runtime) / "bus").c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// One look-up-or-create against the Secret Service, run on its own thread.
struct ServiceCall {
  // Guards `done` and `result`, which the worker writes and the caller reads. The cancellable
  // needs no lock, as GIO allows cancelling from another thread.
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::expected<std::optional<SecretKey>, std::string> result = std::optional<SecretKey>{};
  GCancellable* cancellable = g_cancellable_new();
  ~ServiceCall() { g_object_unref(cancellable); }
};

// The stored key: none when there is no item or the service cannot be reached.
std::expected<std::optional<SecretKey>, std::string> lookup(GCancellable* cancellable, bool* reached) {
  // libsecret sets the error only on failure, so a null result without one means no such item.
  // `reached` tells the two apart, since both are returned as none.
  GError* error = nullptr;
  gchar* stored = secret_password_lookup_sync(schema(), cancellable, &error, "purpose", kPurpose, nullptr);
  if (error != nullptr) {
    g_error_free(error);
    *reached = false;
    return std::optional<SecretKey>{};
  }
  *reached = true;
  if (stored == nullptr) return std::optional<SecretKey>{};
  auto bytes = support::base64_decode(stored);
  secret_password_free(stored);
  // Damage is an error and not none; otherwise lookup_or_create would go on to store a new key
  // over the item.
  if (!bytes || bytes->size() != 32) {
    if (bytes) OPENSSL_cleanse(bytes->data(), bytes->size());
    return std::unexpected(std::string("Secret Service: the stored secret box key is damaged"));
  }
  SecretKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return std::optional<SecretKey>(key);
}

std::expected<std::optional<SecretKey>, std::string> lookup_or_create(GCancellable* cancellable) {
  bool reached = false;
  auto found = lookup(cancellable, &reached);
  // Only a service that answered and has no item leads to creation. Errors, a found key and an
  // unreachable service return here.
  if (!found || found->has_value() || !reached) return found;
  auto fresh = support::random_bytes(32);
  if (!fresh) return std::unexpected(std::string("Secret Service: random source failed"));
  // The service's password calls take null-terminated text, and raw key bytes may contain zeros.
  std::string text = support::base64_encode(*fresh);
  OPENSSL_cleanse(fresh->data(), fresh->size());
  GError* error = nullptr;
  const gboolean stored =
      secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Tessora Sync secret box key",
                                 text.c_str(), cancellable, &error, "purpose", kPurpose, nullptr);
  OPENSSL_cleanse(text.data(), text.size());
  if (error != nullptr) g_error_free(error);
  if (!stored) return std::optional<SecretKey>{};
  // Read back what the service holds, so two first users end with the same key.
  return lookup(cancellable, &reached);
}

}  // namespace

std::expected<std::optional<SecretKey>, std::string> KeyFileSource::key() {
  const std::filesystem::path path = dir_ / kFileName;
  auto found = read_key_file(path);
  // An existing file that fails the checks is reported and never replaced by a new key.
  if (!found || found->has_value()) return found;
  if (auto created = create_key_file(path); !created) return std::unexpected(created.error());
  // Runs the same checks again and picks up the other key when a concurrent creator published
  // first.
  found = read_key_file(path);
  if (found && !found->has_value()) {
    return std::unexpected("Key file " + support::debug_path(path) + ": missing after creation");
  }
  return found;
}

std::expected<std::optional<SecretKey>, std::string> SecretServiceKeySource::key() {
  if (!has_session_bus()) return std::optional<SecretKey>{};
  // Shared ownership lets the caller leave on a timeout while the worker still uses the object;
  // the last owner frees it.
  auto call = std::make_shared<ServiceCall>();
  std::thread([call] {
    // Runs before the lock is taken. Holding the mutex during the bus call would keep wait_for
    // from reacquiring it and returning at the timeout.
    auto result = lookup_or_create(call->cancellable);
    std::lock_guard lock(call->mutex);
    call->result = std::move(result);
    call->done = true;
    call->done_cv.notify_all();
  }).detach();
  std::unique_lock lock(call->mutex);
  if (!call->done_cv.wait_for(lock, timeout_, [&] { return call->done; })) {
    // The thread keeps `call` alive and ends when the bus gives up.
    g_cancellable_cancel(call->cancellable);
    // A timeout looks like an unreachable service to the caller, and a result that arrives later
    // is dropped with `call`.
    return std::optional<SecretKey>{};
  }
  return std::move(call->result);
}

}  // namespace tessora::shell::secret
