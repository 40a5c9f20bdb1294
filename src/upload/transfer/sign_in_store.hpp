// The uploader's reading of the signed-in user from the shell's key-value store files: the "requestToken"
// record {userId, orgId, token} of "store.json" (build region "mainland") or "store-oversea.json" (any
// other region), turned into the AuthContext of one upload run.
//
// Owns the `StoreFiles` seam (the shell's key-value store component implements it later; `DataDirStoreFiles`
// reads the files of a data folder) and the `TokenUnsealer` hook for tokens stored sealed ("v1:" + Base64,
// AES-256-GCM with the per-user key the shell holds). It never writes a store and never logs or puts the
// token or the user id into a text.
//
// Thread safety: every member may be called from any thread at once.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"
#include "upload/oss/sts/sts_provider.hpp"
#include "upload/task/error.hpp"

namespace tessora::upload {

class StoreFiles {
 public:
  StoreFiles() = default;
  StoreFiles(const StoreFiles&) = delete;
  StoreFiles& operator=(const StoreFiles&) = delete;
  virtual ~StoreFiles() = default;

  // The JSON value of `key` in the store file `file_name`, none when the store has no such key, or the
  // facility's error text when the store cannot be opened.
  [[nodiscard]] virtual std::expected<std::optional<json::Value>, std::string> read(
      std::string_view file_name, std::string_view key) = 0;
};

// Store files as JSON objects in `dir`: a missing file is an empty store; a file that cannot be read or is
// not a JSON object is an error naming the file and the reason (never its content).
class DataDirStoreFiles final : public StoreFiles {
 public:
  explicit DataDirStoreFiles(std::filesystem::path dir) : dir_(std::move(dir)) {}
  [[nodiscard]] std::expected<std::optional<json::Value>, std::string> read(std::string_view file_name,
                                                                            std::string_view key) override;

 private:
  std::filesystem::path dir_;
};

// Opens a sealed token ("v1:" + Base64) into the plain token, or answers an error text (never the token).
using TokenUnsealer = std::function<std::expected<std::string, std::string>(std::string_view sealed)>;

inline constexpr std::string_view kSealedTokenPrefix = "v1:";

// "store.json" when `region` is exactly "mainland", else "store-oversea.json".
[[nodiscard]] std::string_view store_file_for_region(std::string_view region);

// The sign-in record as an AuthContext (AuthContext::make: the build's service API base URL). Errors:
// Config "Failed to access store: <facility text>"; Auth "No requestToken found in store", "No userId found
// in requestToken", "No token found in requestToken" (each member must be a JSON text; empty texts pass).
// A token starting with "v1:" is unsealed with `unsealer`; without one, or when it fails, Auth "Failed to
// unseal token in requestToken". Any other token is taken unchanged (the unsealed legacy form).
[[nodiscard]] std::expected<AuthContext, CommandError> load_sts_config(StoreFiles& stores,
                                                                       std::string_view region,
                                                                       const TokenUnsealer& unsealer = {});

}  // namespace tessora::upload
