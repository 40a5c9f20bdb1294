// Prefix scans of the task database's `kv` table.
//
// Owns only the read of many rows by key prefix; whole-value reads and writes are in core.hpp, snapshot
// listing in task_operations.hpp. Values are opaque text here: nothing is parsed.
//
// Thread safety: every function may be called from any thread (one pooled connection per call).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "upload/store/database/core.hpp"

namespace tessora::upload::database {

inline constexpr std::string_view kKvTarget = "sync_lib::upload::database::kv_operations";

// One `kv` row.
struct KvItem {
  std::string key;
  std::string value;
  std::string created_at;
  std::string updated_at;
  friend bool operator==(const KvItem&, const KvItem&) = default;
};

// Every row whose key matches `prefix` + "%" under SQLite's LIKE (ASCII case ignored, "%" and "_" in the
// prefix act as wildcards), in key order. Logs DEBUG "Retrieved <n> items with prefix '<prefix>'".
// Errors: "Failed to get items by prefix '<prefix>': ...", or "Failed to parse key: " / "value: " /
// "created_at: " / "updated_at: " for a column that is not text (no partial list).
[[nodiscard]] std::expected<std::vector<KvItem>, CommandError> kv_get_by_prefix(const TaskDbPool& pool,
                                                                                std::string_view prefix);

}  // namespace tessora::upload::database
