// The shell's key-value store: store files as JSON objects in the data directory ("store-oversea.json",
// "store.json", "persist-<id>.json"), each held in ONE in-process cache that the interface's operations and
// the core's uploader (through the `upload::StoreFiles` seam) share, so a value is seen by every reader the
// moment it is set.
//
// A file is read from disk once, the first time any caller touches it; afterwards the cache is the truth
// and every change is written before the call returns: a temporary file in the same directory, mode 0600,
// written and fsynced, then renamed over the store file (the directory is fsynced too). A failed write
// leaves the old file and the old cached content in place and answers the error. Changes made to the
// files by other processes after the first read are not seen.
//
// File names come from outside (the interface): only plain names of 1 to 128 letters, digits, '.', '_' and
// '-' that end in ".json" and do not start with '.' are accepted, so no caller can pick a path, a hidden
// file or a file of another kind ("tasks.db", session and key files).
//
// Error texts never quote file content (it holds the sign-in token):
//   "Invalid store file name: <name in debug form>", "Invalid store key" (not UTF-8),
//   "<file>: not a regular file", "<file>: cannot be opened: <reason>", "<file>: cannot be read: <reason>",
//   "<file>: not valid JSON at line L column C", "<file>: not a JSON object",
//   "<file>: cannot be saved: <reason>".
//
// Thread safety: every member may be called from any thread at once; calls on one file are serialised.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "upload/transfer/sign_in_store.hpp"

namespace tessora::shell::store {

// Empty when `file` is an acceptable store file name, else the error text.
[[nodiscard]] std::expected<void, std::string> check_file_name(std::string_view file);

class KeyValueStore final : public upload::StoreFiles {
 public:
  // The one store of `data_dir` in this process: a later call with the same directory answers the same
  // object while any holder keeps it alive. The directory must exist when files are used.
  [[nodiscard]] static std::shared_ptr<KeyValueStore> for_directory(const std::filesystem::path& data_dir);

  KeyValueStore(const KeyValueStore&) = delete;
  KeyValueStore& operator=(const KeyValueStore&) = delete;
  ~KeyValueStore() override;

  [[nodiscard]] const std::filesystem::path& directory() const { return dir_; }

  // Opens `file`: reads it into the cache, or creates it as an empty object ("{}", mode 0600) when
  // missing. Fails when the file exists but cannot be read or is not a JSON object, or cannot be created.
  [[nodiscard]] std::expected<void, std::string> load(std::string_view file);

  // The value under `key`, none when absent. Opens the file first when needed (a missing file is empty
  // and is not created).
  [[nodiscard]] std::expected<std::optional<json::Value>, std::string> get(std::string_view file,
                                                                           std::string_view key);

  // Stores `value` under `key` (a present key keeps its place) and writes the file.
  [[nodiscard]] std::expected<void, std::string> set(std::string_view file, std::string_view key,
                                                     const json::Value& value);

  // Removes `key` and writes the file when it was present; answers whether it was.
  [[nodiscard]] std::expected<bool, std::string> remove(std::string_view file, std::string_view key);

  // Removes every key and writes the file.
  [[nodiscard]] std::expected<void, std::string> clear(std::string_view file);

  // The keys in file order.
  [[nodiscard]] std::expected<std::vector<std::string>, std::string> keys(std::string_view file);

  // upload::StoreFiles: the same cache as get().
  [[nodiscard]] std::expected<std::optional<json::Value>, std::string> read(std::string_view file_name,
                                                                            std::string_view key) override;

 private:
  struct File;
  explicit KeyValueStore(std::filesystem::path dir);
  // The cache entry of `file` (checked name), not yet loaded.
  [[nodiscard]] std::expected<std::shared_ptr<File>, std::string> entry(std::string_view file);
  // Reads the file into `entry` when not done yet; `create`: writes "{}" when the file is missing.
  // REQUIRES: entry.mutex is held.
  [[nodiscard]] std::expected<void, std::string> ensure_loaded(File& entry, std::string_view file,
                                                               bool create);
  // Writes `entry`'s content as the file. REQUIRES: entry.mutex is held.
  [[nodiscard]] std::expected<void, std::string> save(File& entry, std::string_view file);

  std::filesystem::path dir_;
  std::mutex mutex_;  // guards files_ only; each File has its own lock
  std::map<std::string, std::shared_ptr<File>, std::less<>> files_;
};

}  // namespace tessora::shell::store
