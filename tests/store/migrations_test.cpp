/*
 * Checks the embedded task database schema and the two stages of opening a database file:
 * connecting, which creates a missing file and turns on WAL, and migrating, which creates the
 * tables and records what was applied. Tests that touch a file work on a TempDatabase and reach
 * the code through open(), apply_migrations() or connect_task_database(). The stored result is
 * then read back with SQL through cli(), while failures are told apart by message text that names
 * the stage.
 */
#include "upload/store/database/migrations.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "store/store_fixture.hpp"
#include "upload/store/database/core.hpp"

namespace tessora::upload::database {
namespace {

using test::TempDatabase;

TEST(MigrationTest, EmbeddedSchemaIs577BytesOf21CrLfLines) {
  const std::string_view sql = initial_schema_sql();
  EXPECT_EQ(sql.size(), 577u);
  std::size_t crlf = 0;
  // Writing the bound as i + 1 < size keeps substr(i, 2) two characters long and avoids the
  // unsigned wrap that size() - 1 would give for an empty text.
  for (std::size_t i = 0; i + 1 < sql.size(); ++i) crlf += sql.substr(i, 2) == "\r\n";
  EXPECT_EQ(crlf, 21u);
  EXPECT_EQ(std::count(sql.begin(), sql.end(), '\n'), 21);  // no bare line feed
  EXPECT_TRUE(sql.starts_with("-- 0001_init/up.sql\r\n"));
  EXPECT_TRUE(sql.ends_with("ON task_status(status);\r\n\r\n"));
  ASSERT_EQ(task_database_migrations().size(), 1u);
  EXPECT_EQ(task_database_migrations()[0].version, 1);
  EXPECT_EQ(task_database_migrations()[0].description, "create_initial_tables");
}

TEST(MigrationTest, FreshFileGetsTheSchemaInWalMode) {
  TempDatabase db;
  auto pool = db.open();
  // The filter drops SQLite's own objects, such as the automatic index behind a TEXT primary key,
  // and the table that records applied migrations.
  EXPECT_EQ(db.cli("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' AND name != "
                   "'schema_migrations' ORDER BY name;"),
            "index|idx_kv_updated_at\nindex|idx_task_status_status\ntable|kv\ntable|task_status\n");
  // task_id shows 0 for notnull although it is the primary key, because SQLite reports a declared
  // NOT NULL there and a TEXT key does not imply one.
  EXPECT_EQ(db.cli("SELECT name, type, \"notnull\", pk FROM pragma_table_info('task_status');"),
            "task_id|TEXT|0|1\nstatus|TEXT|1|0\n");
  EXPECT_EQ(db.cli("SELECT name FROM pragma_table_info('kv');"), "key\nvalue\ncreated_at\nupdated_at\n");
  EXPECT_EQ(db.cli("PRAGMA journal_mode;"), "wal\n");
}

TEST(MigrationTest, SecondStartAppliesNothingAndKeepsRows) {
  TempDatabase db;
  { auto pool = db.open(); }
  db.cli("INSERT INTO kv VALUES ('k', 'v', 'c', 'u'); INSERT INTO task_status VALUES ('t', 'Queued');");
  const std::string recorded = db.cli("SELECT version, description, checksum FROM schema_migrations;");

  // A second run over the same list must succeed, leaving both the recorded checksum and the rows
  // inserted above as they were.
  ASSERT_TRUE(apply_migrations(db.path(), task_database_migrations()).has_value());
  EXPECT_EQ(db.cli("SELECT version, description, checksum FROM schema_migrations;"), recorded);
  EXPECT_EQ(db.cli("SELECT key, value FROM kv; SELECT * FROM task_status;"), "k|v\nt|Queued\n");
}

TEST(MigrationTest, ChangedTextOfAnAppliedVersionIsRefused) {
  TempDatabase db;
  ASSERT_TRUE(apply_migrations(db.path(), task_database_migrations()).has_value());
  const std::string changed = std::string(initial_schema_sql()) + "CREATE TABLE extra (x);\r\n";
  const Migration modified[] = {{1, "create_initial_tables", changed}};

  auto r = apply_migrations(db.path(), modified);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Database error: migration 1 was previously applied but has been modified");
  // The appended table is the trace the changed text would leave, so a count of 0 shows the
  // refusal kept it out.
  EXPECT_EQ(db.cli("SELECT count(*) FROM sqlite_master WHERE name = 'extra';"), "0\n");
}

TEST(MigrationTest, ConnectingCreatesAMissingFileWithoutTables) {
  TempDatabase db;
  ASSERT_FALSE(std::filesystem::exists(db.path()));
  auto pool = db.open(/*migrate=*/false);
  EXPECT_TRUE(std::filesystem::exists(db.path()));
  EXPECT_EQ(db.cli("PRAGMA journal_mode;"), "wal\n");
  auto r = kv_get(pool, "upload:x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CommandError::Kind::Database);
  EXPECT_EQ(r.error().message(), "Failed to get key 'upload:x': (code: 1) no such table: kv");
}

TEST(MigrationTest, UnopenableFileFailsToConnect) {
  TempDatabase db;
  auto r = connect_task_database((db.dir() / "missing-dir" / "tasks.db").string());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("Failed to connect to database: ")) << r.error().message();
  EXPECT_NE(r.error().message().find("unable to open database file"), std::string::npos);
}

TEST(MigrationTest, FileThatIsNotADatabaseFailsToSetWal) {
  TempDatabase db;
  { std::ofstream(db.path()) << "this is not an SQLite file, only some text long enough to have a header"; }
  auto r = connect_task_database(db.path());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("Failed to set WAL mode: ")) << r.error().message();
  EXPECT_NE(r.error().message().find("file is not a database"), std::string::npos);
}

}  // namespace
}  // namespace tessora::upload::database
