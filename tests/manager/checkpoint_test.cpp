/*
 * Exercises CheckpointManager over a task database in a temporary folder: saving, loading,
 * conditional saving, removal and validation against the file on disk. The fixture builds a
 * checkpoint, and the tests pass it through the store and look at what comes back, what the kv row
 * holds or what was logged. Results of load and save_if have two layers: the outer one tells
 * whether the operation worked, the inner one whether a checkpoint was found or written. A
 * separate test covers how percentages are printed.
 */
#include "upload/manager/checkpoint.hpp"

#include <gtest/gtest.h>

#include "common/upload_harness.hpp"
#include "support/crypto.hpp"
#include "support/log.hpp"
#include "upload/store/database/core.hpp"

namespace tessora::upload {
namespace {

using test::TempFolder;

class CheckpointStoreTest : public ::testing::Test {
 protected:
  CheckpointInfo checkpoint_for(const std::string& path, std::uint64_t size) {
    CheckpointInfo c;
    c.task_id = id;
    c.file_path = path;
    c.remote_path = "sync/x";
    c.file_size = size;
    c.chunk_size = 8 * kMiB;
    c.total_chunks = 1;
    c.created_at = c.updated_at = support::now_utc();
    return c;
  }
  // Reads the row's own created_at column straight from kv; the field inside the checkpoint would
  // not show whether a second save replaced it.
  std::string created_at() {
    auto lease = pool.acquire();
    auto st = (*lease)->prepare("SELECT created_at FROM kv WHERE key = ?1");
    st->bind(1, checkpoint_key(id));
    EXPECT_TRUE(*st->step());
    return *st->column_text(0);
  }

  // Declaration order matters: the pool opens a file inside the folder and the store is built on
  // the pool, and destruction in reverse drops the pool before the folder.
  TempFolder folder;
  database::TaskDbPool pool = test::open_task_db(folder.path() / "tasks.db");
  CheckpointManager store{pool};
  Uuid id = *Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8");
};

TEST_F(CheckpointStoreTest, SaveLoadRoundTripKeepsFirstCreationTime) {
  EXPECT_EQ(checkpoint_key(id), "checkpoint:67e55044-10b1-426f-9247-bb680e5fe0c8");
  CheckpointInfo c = checkpoint_for("/data/a.bin", 10);
  c.upload_id = "up-1";
  c.completed_chunks.push_back({0, 10, 0, "etag-0", support::now_utc()});
  ASSERT_TRUE(store.save(c));
  const std::string first = created_at();
  // Without this gap, a save that reset the column could produce the same timestamp and the
  // comparison below would still pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  c.uploaded_bytes = 10;
  ASSERT_TRUE(store.save(c));
  EXPECT_EQ(created_at(), first);
  auto loaded = store.load(id);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, c);
}

TEST_F(CheckpointStoreTest, UnreadableRowLoadsAsNoneAndStays) {
  log::CaptureSink logs;
  // "{}" is valid JSON without any checkpoint fields, while "not json" already fails to parse;
  // both must load as none.
  for (const char* text : {"{}", "not json"}) {
    ASSERT_TRUE(database::kv_set(pool, checkpoint_key(id), text));
    auto loaded = store.load(id);
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(*loaded) << text;
    EXPECT_TRUE(database::kv_get(pool, checkpoint_key(id)).value().has_value());
  }
  EXPECT_TRUE(
      logs.contains("Failed to deserialize checkpoint for task 67e55044-10b1-426f-9247-bb680e5fe0c8: "));
}

TEST_F(CheckpointStoreTest, MissingRowLoadsAsNoneAndRemoveStillSucceeds) {
  log::CaptureSink logs;
  auto loaded = store.load(id);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
  EXPECT_TRUE(logs.messages().empty());
  ASSERT_TRUE(store.remove(id));
  EXPECT_TRUE(logs.contains("Removed checkpoint for task: 67e55044-10b1-426f-9247-bb680e5fe0c8"));
}

TEST_F(CheckpointStoreTest, SaveIfWritesOnlyWhatTheCallerStillWants) {
  auto skipped = store.save_if(id, [] { return std::optional<CheckpointInfo>(); });
  ASSERT_TRUE(skipped);
  EXPECT_FALSE(*skipped);
  EXPECT_FALSE(store.load(id).value());
  auto written = store.save_if(id, [&] { return std::optional<CheckpointInfo>(checkpoint_for("/f", 1)); });
  ASSERT_TRUE(written);
  EXPECT_TRUE(*written);
  EXPECT_TRUE(store.load(id).value());
}

TEST_F(CheckpointStoreTest, ValidateComparesSizeAndExactDigest) {
  const std::string path = folder.file("data.bin", 5, "hello");
  const std::string empty = folder.file("empty.bin", 0);
  const std::string digest = support::md5_hex("hello");
  std::string upper = digest;
  // The cast to unsigned char is needed because std::toupper is undefined for negative char
  // values.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* what;
    std::string path;
    std::uint64_t size;
    std::optional<std::string> md5;
    bool valid;
  };
  // The recorded size is compared with the file's 5 bytes, so 4 and 6 both fail even without a
  // digest. The NUL case would pass if the path were cut at its first NUL, since that leaves the
  // name of data.bin with the matching size. The directory is refused although no digest is asked
  // for.
  const Case cases[] = {
      {"size matches, no digest", path, 5, std::nullopt, true},
      {"right digest", path, 5, digest, true},
      {"upper-case digest", path, 5, upper, false},
      {"other content", path, 5, support::md5_hex("world"), false},
      {"one byte longer", path, 4, std::nullopt, false},
      {"one byte shorter", path, 6, std::nullopt, false},
      {"file gone", (folder.path() / "gone.bin").string(), 5, std::nullopt, false},
      {"NUL byte after the file's name", path + std::string(1, '\0') + "x", 5, std::nullopt, false},
      {"directory", folder.path().string(), 0, std::nullopt, false},
      {"empty file with the digest of nothing", empty, 0, support::md5_hex(""), true},
  };
  for (const Case& k : cases) {
    // A new sink for each case keeps a message logged by an earlier case from satisfying this one.
    log::CaptureSink logs;
    CheckpointInfo c = checkpoint_for(k.path, k.size);
    c.file_md5 = k.md5;
    EXPECT_EQ(store.validate(c), k.valid) << k.what;
    EXPECT_TRUE(logs.contains(k.valid ? "Checkpoint validation passed for task: "
                                      : "Checkpoint validation failed for task: "))
        << k.what;
  }
}

TEST(CheckpointFormatTest, PercentagesPrintInShortestDecimalForm) {
  EXPECT_EQ(format_shortest(50.0), "50");
  EXPECT_EQ(format_shortest(12.5), "12.5");
  EXPECT_EQ(format_shortest(0.0), "0");
  EXPECT_EQ(format_shortest(0.0001), "0.0001");
  EXPECT_EQ(format_shortest(100.0 / 3.0), "33.333333333333336");
}

}  // namespace
}  // namespace tessora::upload
