/*
 * Reads matching rows through one pooled connection and moves their texts into a list that is
 * handed over only when the scan reaches its end. The lease is declared before the statement, so
 * the statement is released first and the connection goes back afterwards.
 */
#include "upload/store/database/kv_operations.hpp"

#include "support/log.hpp"

namespace tessora::upload::database {

std::expected<std::vector<KvItem>, CommandError> kv_get_by_prefix(const TaskDbPool& pool,
                                                                  std::string_view prefix) {
  const auto fail = [&](const SqlError& e) {
    return std::unexpected(database_error(fmt::format("Failed to get items by prefix '{}': ", prefix), e));
  };
  // Prefix "ab" gives "ab%"; an empty prefix gives "%", which matches every key that is not NULL.
  const std::string pattern = std::string(prefix) + "%";
  auto lease = pool.acquire();
  if (!lease) return fail(lease.error());
  auto stmt =
      (*lease)->prepare("SELECT key, value, created_at, updated_at FROM kv WHERE key LIKE ?1 ORDER BY key");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, pattern);
  std::vector<KvItem> items;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    // Columns are read by position, so this order must match the SELECT and KvItem; the names
    // serve error messages.
    static constexpr std::string_view kColumns[] = {"key", "value", "created_at", "updated_at"};
    auto columns = read_text_columns(*stmt, kColumns);
    if (!columns) return std::unexpected(std::move(columns.error()));
    auto& texts = *columns;
    items.push_back(
        KvItem{std::move(texts[0]), std::move(texts[1]), std::move(texts[2]), std::move(texts[3])});
  }
  log::debug(kKvTarget, "Retrieved {} items with prefix '{}'", items.size(), prefix);
  return items;
}

}  // namespace tessora::upload::database
