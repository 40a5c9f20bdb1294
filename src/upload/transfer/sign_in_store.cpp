/*
 * Reads one keyed record out of a JSON store file and turns the sign-in record into an
 * AuthContext. load_sts_config picks the file by region, reads "requestToken" through the
 * StoreFiles interface, checks that userId and token are strings, unseals a token with the sealed
 * prefix and passes both to AuthContext::make. A store that cannot be read gives a Config error,
 * an absent or incomplete record an Auth error.
 */
#include "upload/transfer/sign_in_store.hpp"

#include <fstream>
#include <sstream>

namespace tessora::upload {

std::expected<std::optional<json::Value>, std::string> DataDirStoreFiles::read(std::string_view file_name,
                                                                               std::string_view key) {
  const auto path = dir_ / std::string(file_name);
  std::error_code ec;
  // exists answers false both for a missing file and for a check that failed, and sets ec for the
  // second alone. That separates an empty store from an error.
  if (!std::filesystem::exists(path, ec)) {
    if (ec) return std::unexpected(std::string(file_name) + ": " + ec.message());
    return std::optional<json::Value>{};
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string(file_name) + ": cannot be opened");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected(std::string(file_name) + ": cannot be read");
  auto parsed = json::parse(text.str());
  // No reader text: it could quote the content, which holds the token.
  if (!parsed) return std::unexpected(std::string(file_name) + ": not valid JSON");
  if (parsed->kind() != json::Kind::Object)
    return std::unexpected(std::string(file_name) + ": not a JSON object");
  const json::Value* found = parsed->find(key);
  if (found == nullptr) return std::optional<json::Value>{};
  // Values are move-only inside their document: hand out a copy read back from its compact text.
  auto copy = json::parse(found->dump());
  if (!copy) return std::unexpected(std::string(file_name) + ": not valid JSON");
  return std::optional<json::Value>(std::move(*copy));
}

std::string_view store_file_for_region(std::string_view region) {
  return region == "mainland" ? "store.json" : "store-oversea.json";
}

std::expected<AuthContext, CommandError> load_sts_config(StoreFiles& stores, std::string_view region,
                                                         const TokenUnsealer& unsealer) {
  auto record = stores.read(store_file_for_region(region), "requestToken");
  if (!record) return std::unexpected(CommandError::config("Failed to access store: " + record.error()));
  // Two layers are tested in turn: the outer expected says whether the store could be read, the
  // inner optional whether it has the key.
  if (!record->has_value()) return std::unexpected(CommandError::auth("No requestToken found in store"));
  const json::Value& value = **record;
  const json::Value* user_id = value.find("userId");
  if (user_id == nullptr || user_id->kind() != json::Kind::String) {
    return std::unexpected(CommandError::auth("No userId found in requestToken"));
  }
  const json::Value* token = value.find("token");
  if (token == nullptr || token->kind() != json::Kind::String) {
    return std::unexpected(CommandError::auth("No token found in requestToken"));
  }
  std::string plain = token->as_string();
  if (plain.starts_with(kSealedTokenPrefix)) {
    // An empty std::function tests false, so a sealed token without an unsealer ends in the same
    // error as a failed unsealing. The inner error text is dropped.
    auto opened = unsealer ? unsealer(plain) : std::unexpected(std::string("no key"));
    if (!opened) return std::unexpected(CommandError::auth("Failed to unseal token in requestToken"));
    plain = std::move(*opened);
  }
  return AuthContext::make(user_id->as_string(), std::move(plain));
}

}  // namespace tessora::upload
