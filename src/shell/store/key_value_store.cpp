/*
 * Keeps small JSON object files in one directory, with a cache per file. Public calls get the
 * file's cache record through entry, lock it, load it once with ensure_loaded and then work on the
 * entries in memory. Changes go through save, which rewrites the whole file, and are undone in
 * memory when that fails. A process-wide registry hands out one live store per directory, so that
 * two caches do not overwrite each other's changes. Locks are per file, which lets slow disk work
 * on one file leave the others free.
 */
#include "shell/store/key_value_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "support/crypto.hpp"
#include "support/debug_quote.hpp"
#include "support/utf8.hpp"

namespace tessora::shell::store {

namespace {

constexpr std::size_t kMaxNameLength = 128;
constexpr std::string_view kSuffix = ".json";

std::string errno_text(int error) {
  return std::strerror(error);
}

// Closes the descriptor when it goes.
class Fd {
 public:
  // Takes the result of open as it is, even -1; ok() tells the two apart.
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool ok() const { return fd_ >= 0; }
  // Closes now; answers the errno of close, 0 on success.
  int reset() {
    // A second call does nothing, so the destructor and the failure path may follow an explicit
    // close.
    if (fd_ < 0) return 0;
    const int rc = ::close(fd_);
    // Cleared even when close fails: the number may already belong to another file, and closing it
    // again would hit that one.
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

}  // namespace

std::expected<void, std::string> check_file_name(std::string_view file) {
  // "a.json" passes; ".json" fails for its leading dot and for having nothing before the suffix.
  // The 128 characters include the suffix.
  bool ok = !file.empty() && file.size() <= kMaxNameLength && file.front() != '.' &&
            file.size() > kSuffix.size() && file.ends_with(kSuffix);
  for (const char c : file) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-';
    // One bad character settles it. A slash is not in the set, so the name cannot lead out of the
    // store's directory.
    ok = ok && plain;
  }
  if (!ok) return std::unexpected("Invalid store file name: " + support::debug_quote(file));
  return {};
}

// One file's cache. The mutex guards the other fields and is held across reading and saving, so
// calls on the same file run one after another.
struct KeyValueStore::File {
  std::mutex mutex;
  // Stays false after a failed read, so the next call tries the disk again.
  bool loaded = false;                                       // the cache holds the file's content
  // Can be false while loaded is true: a missing file is cached as empty until something saves it.
  bool on_disk = false;                                      // the file exists (read or written by us)
  std::vector<std::pair<std::string, std::string>> entries;  // key, compact JSON text; file order

  std::vector<std::pair<std::string, std::string>>::iterator find(std::string_view key) {
    auto it = entries.begin();
    while (it != entries.end() && it->first != key) ++it;
    return it;
  }
};

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// The store file's entries; none when it does not exist.
std::expected<std::optional<Entries>, std::string> read_file(const std::filesystem::path& path,
                                                             std::string_view name) {
  const std::string prefix = std::string(name) + ": ";
  // Non-blocking, so a FIFO in the file's place cannot hold the caller.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.ok()) {
    const int error = errno;
    // A missing file is no error. The empty optional keeps it apart from a file holding {}, which
    // answers an empty list.
    if (error == ENOENT) return std::optional<Entries>{};
    return std::unexpected(prefix + "cannot be opened: " + errno_text(error));
  }
  struct stat info {};
  // Asks about the open descriptor rather than the path, so the file checked is the file read.
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(prefix + "cannot be read: " + errno_text(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(prefix + "not a regular file");
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      // A signal interrupted the read before any data came; try again.
      if (errno == EINTR) continue;
      return std::unexpected(prefix + "cannot be read: " + errno_text(errno));
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  auto parsed = json::parse(text);
  // Only the position: the reader's message could quote the content, which holds the token.
  if (!parsed) {
    return std::unexpected(prefix + "not valid JSON at line " + std::to_string(parsed.error().at.line) +
                           " column " + std::to_string(parsed.error().at.column));
  }
  if (parsed->kind() != json::Kind::Object) return std::unexpected(prefix + "not a JSON object");
  Entries entries;
  for (const json::Member& member : parsed->members()) {
    std::string value = member.value->dump();
    auto it = entries.begin();
    while (it != entries.end() && it->first != member.key) ++it;
    // A repeated key: the last value counts, as readers of the file take it.
    if (it != entries.end()) {
      // The key keeps its first place: {"a":1,"b":2,"a":3} loads as a = 3, b = 2.
      it->second = std::move(value);
    } else {
      entries.emplace_back(member.key, std::move(value));
    }
  }
  return std::optional<Entries>(std::move(entries));
}

std::string serialise(const Entries& entries) {
  json::Writer w;
  w.begin_object();
  // Values are already JSON text, so they go in raw; quoting them would turn each into a string.
  for (const auto& [key, value] : entries) w.key(key).raw(value);
  w.end_object();
  return w.take();
}

// Writes `text` as the file at `path` (see the header: temporary file, fsync, rename, 0600).
std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view name,
                                            std::string_view text) {
  const std::string prefix = std::string(name) + ": cannot be saved: ";
  auto suffix = support::random_bytes(8);
  if (!suffix) return std::unexpected(prefix + suffix.error());
  // In the same directory, so the rename stays within one file system. For "a.json" the name is
  // ".a.json.tmp-" and 16 hex digits; with its leading dot, check_file_name refuses it as a store
  // file.
  const std::filesystem::path temporary =
      path.parent_path() / ("." + std::string(name) + ".tmp-" + support::to_hex(*suffix));
  Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.ok()) return std::unexpected(prefix + errno_text(errno));
  // Takes the errno by value, because the close and unlink here may change it. Removes the
  // temporary file and leaves the old one as it was.
  auto fail = [&](int error) -> std::expected<void, std::string> {
    fd.reset();
    ::unlink(temporary.c_str());
    return std::unexpected(prefix + errno_text(error));
  };
  // The umask can only take bits away; make the mode exact anyway.
  if (::fchmod(fd.get(), 0600) != 0) return fail(errno);
  std::size_t done = 0;
  while (done < text.size()) {
    // A write may take only part: if 4096 of 10000 bytes went out, the next round starts at 4096
    // with 5904 left.
    const ssize_t wrote = ::write(fd.get(), text.data() + done, text.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(wrote);
  }
  // Must precede the rename, or a crash could leave the final name on content that had not reached
  // the disk.
  if (::fsync(fd.get()) != 0) return fail(errno);
  // Closed by hand because a destructor could not report the error; at this point the old file is
  // still in place.
  if (const int error = fd.reset(); error != 0) return fail(error);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(errno);
  // Makes the rename itself durable; the new content is in place whatever this answers.
  Fd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.ok()) (void)::fsync(dir.get());
  return {};
}

// JSON text has to be UTF-8, so a key that is not would spoil the whole file.
std::expected<void, std::string> check_key(std::string_view key) {
  if (!support::is_valid_utf8(key)) return std::unexpected(std::string("Invalid store key"));
  return {};
}

std::mutex g_registry_mutex;
// Weak pointers, so the registry does not keep a store alive. Use only with g_registry_mutex held.
std::map<std::string, std::weak_ptr<KeyValueStore>>& registry() {
  static std::map<std::string, std::weak_ptr<KeyValueStore>> stores;
  return stores;
}

}  // namespace

std::shared_ptr<KeyValueStore> KeyValueStore::for_directory(const std::filesystem::path& data_dir) {
  std::error_code ec;
  // Different spellings of one directory, such as "/d/x/../s" and "/d/s", should meet in the same
  // slot. If links cannot be resolved, the fallback only tidies the path as text.
  std::filesystem::path dir = std::filesystem::weakly_canonical(data_dir, ec);
  if (ec) dir = std::filesystem::absolute(data_dir, ec).lexically_normal();
  std::lock_guard lock(g_registry_mutex);
  auto& slot = registry()[dir.string()];
  // The lock is held from this check until the slot is filled, so two callers cannot both make a
  // store for one directory.
  if (auto existing = slot.lock()) return existing;
  std::shared_ptr<KeyValueStore> made(new KeyValueStore(dir));
  slot = made;
  return made;
}

KeyValueStore::KeyValueStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

KeyValueStore::~KeyValueStore() {
  std::lock_guard lock(g_registry_mutex);
  auto& stores = registry();
  // A newer store of the same directory may already hold the slot.
  if (auto it = stores.find(dir_.string()); it != stores.end() && it->second.expired()) stores.erase(it);
}

std::expected<std::shared_ptr<KeyValueStore::File>, std::string> KeyValueStore::entry(std::string_view file) {
  if (auto checked = check_file_name(file); !checked) return std::unexpected(checked.error());
  // Covers just the map look-up. The record is shared, so the caller locks it afterwards without
  // holding up calls for other files.
  std::lock_guard lock(mutex_);
  auto it = files_.find(file);
  if (it == files_.end()) it = files_.emplace(std::string(file), std::make_shared<File>()).first;
  return it->second;
}

// REQUIRES: the caller holds entry.mutex. Reads the disk only until one read succeeds; later calls
// use the cache and do not see changes made to the file from outside.
std::expected<void, std::string> KeyValueStore::ensure_loaded(File& entry, std::string_view file,
                                                              bool create) {
  if (!entry.loaded) {
    auto read = read_file(dir_ / std::string(file), file);
    if (!read) return std::unexpected(read.error());
    entry.on_disk = read->has_value();
    entry.entries = read->has_value() ? std::move(**read) : Entries{};
    entry.loaded = true;
  }
  // Also applies when an earlier get cached the file as missing: load then still writes it, as an
  // empty object.
  if (create && !entry.on_disk) return save(entry, file);
  return {};
}

std::expected<void, std::string> KeyValueStore::save(File& entry, std::string_view file) {
  auto written = write_file(dir_ / std::string(file), file, serialise(entry.entries));
  // Only a success changes the flag; after a failure, a file that was there before still counts as
  // there.
  if (written) entry.on_disk = true;
  return written;
}

std::expected<void, std::string> KeyValueStore::load(std::string_view file) {
  auto found = entry(file);
  if (!found) return std::unexpected(found.error());
  std::lock_guard lock((*found)->mutex);
  return ensure_loaded(**found, file, true);
}

std::expected<std::optional<json::Value>, std::string> KeyValueStore::get(std::string_view file,
                                                                          std::string_view key) {
  auto found = entry(file);
  if (!found) return std::unexpected(found.error());
  File& entry = **found;
  std::lock_guard lock(entry.mutex);
  // Does not create the file: reading from a missing one answers none, just as a missing key does.
  if (auto loaded = ensure_loaded(entry, file, false); !loaded) return std::unexpected(loaded.error());
  const auto it = entry.find(key);
  if (it == entry.entries.end()) return std::optional<json::Value>{};
  auto value = json::parse(it->second);
  // Cannot happen: the text was written by dump().
  if (!value) return std::unexpected(std::string(file) + ": not valid JSON");
  return std::optional<json::Value>(std::move(*value));
}

std::expected<void, std::string> KeyValueStore::set(std::string_view file, std::string_view key,
                                                    const json::Value& value) {
  // Refused before the file is looked up or loaded, so a bad key changes nothing.
  if (auto checked = check_key(key); !checked) return checked;
  auto found = entry(file);
  if (!found) return std::unexpected(found.error());
  File& entry = **found;
  std::lock_guard lock(entry.mutex);
  if (auto loaded = ensure_loaded(entry, file, false); !loaded) return loaded;
  // Copied before the change. A failed save leaves the old file in place, and putting this copy
  // back keeps memory equal to the disk.
  Entries before = entry.entries;
  const auto it = entry.find(key);
  if (it != entry.entries.end()) {
    it->second = value.dump();
  } else {
    // A new key goes to the end; an existing one keeps its place, so the file's order stays
    // stable.
    entry.entries.emplace_back(std::string(key), value.dump());
  }
  auto saved = save(entry, file);
  if (!saved) entry.entries = std::move(before);
  return saved;
}

std::expected<bool, std::string> KeyValueStore::remove(std::string_view file, std::string_view key) {
  auto found = entry(file);
  if (!found) return std::unexpected(found.error());
  File& entry = **found;
  std::lock_guard lock(entry.mutex);
  if (auto loaded = ensure_loaded(entry, file, false); !loaded) return std::unexpected(loaded.error());
  const auto it = entry.find(key);
  // Nothing to remove, so the file is not rewritten, and a missing one is not created.
  if (it == entry.entries.end()) return false;
  Entries before = entry.entries;
  entry.entries.erase(entry.find(key));
  if (auto saved = save(entry, file); !saved) {
    entry.entries = std::move(before);
    return std::unexpected(saved.error());
  }
  return true;
}

std::expected<void, std::string> KeyValueStore::clear(std::string_view file) {
  auto found = entry(file);
  if (!found) return std::unexpected(found.error());
  File& entry = **found;
  std::lock_guard lock(entry.mutex);
  if (auto loaded = ensure_loaded(entry, file, false); !loaded) return loaded;
  Entries before = std::move(entry.entries);
  // A moved-from vector has no promised content, so it is emptied explicitly before saving.
  entry.entries.clear();
  // Saves even if there was nothing to clear, so a missing file comes into being as an empty
  // object.
  auto saved = save(entry, file);
  if (!saved) entry.entries = std::move(before);
  return saved;
}

std::expected<std::vector<std::string>, std::string> KeyValueStore::keys(std::string_view file) {
  auto found = entry(file);
  if (!found) return std::unexpected(found.error());
  File& entry = **found;
  std::lock_guard lock(entry.mutex);
  if (auto loaded = ensure_loaded(entry, file, false); !loaded) return std::unexpected(loaded.error());
  std::vector<std::string> out;
  out.reserve(entry.entries.size());
  // Copies in file order, so the list stays valid after the lock is released.
  for (const auto& [key, value] : entry.entries) out.push_back(key);
  return out;
}

std::expected<std::optional<json::Value>, std::string> KeyValueStore::read(std::string_view file_name,
                                                                           std::string_view key) {
  return get(file_name, key);
}

}  // namespace tessora::shell::store
