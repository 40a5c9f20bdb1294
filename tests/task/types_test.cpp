/*
 * Pins how an upload task is planned, changes status, and is written to and read from JSON,
 * together with the progress, snapshot, checkpoint and request records built around it. Most tests
 * make a task with UploadTask::make, pin its times, write it and either compare the exact text or
 * edit that text and read it again. Stored records are read from text and their errors carry a
 * line and column, while request arguments are read from an already parsed tree and their errors
 * carry none. The last test covers the region choice and its shared value.
 */
#include "upload/task/types.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "support/json_record.hpp"
#include "upload/task/region.hpp"

namespace tessora::upload {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

UtcTime at(std::int64_t nanos) {
  return support::from_unix_nanos(nanos);
}

// Builds the expected text of a chunk nobody has worked on: only index, size and offset vary. The
// result is compared byte for byte, so the key order here is part of the check.
std::string chunk_json(std::uint64_t index, std::uint64_t size, std::uint64_t offset) {
  return R"({"index":)" + std::to_string(index) + R"(,"size":)" + std::to_string(size) + R"(,"offset":)" +
         std::to_string(offset) +
         R"(,"md5":null,"status":"Pending","retry_count":0,"upload_url":null,"etag":null})";
}

TEST(UploadTaskPlanTest, PartsCoverTheFileInOrder) {
  const struct {
    std::uint64_t file_size;
    std::uint64_t chunk_size;
    std::vector<std::uint64_t> sizes;
  } cases[] = {
      {20 * kMiB, 8 * kMiB, {8 * kMiB, 8 * kMiB, 4 * kMiB}},
      {16 * kMiB, 8 * kMiB, {8 * kMiB, 8 * kMiB}},
      {1, 5 * kMiB, {1}},
      {0, 8 * kMiB, {}},
      {0, 1, {}},
  };
  // A size that is no multiple of the chunk size leaves a shorter last part: 20 MiB in 8 MiB steps
  // gives 8, 8 and 4. A size of 0 gives no part at all, whatever the chunk size.
  for (const auto& c : cases) {
    const auto task = UploadTask::make("/f", "sync/k", c.file_size, c.chunk_size);
    ASSERT_EQ(task.chunks.size(), c.sizes.size()) << c.file_size;
    // The running sum is the offset the next part must have, so a gap or an overlap fails at the
    // part where it starts. For 20 MiB the offsets are 0, 8 and 16 MiB, and the final sum must
    // equal the file size.
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      EXPECT_EQ(task.chunks[i].index, i);
      EXPECT_EQ(task.chunks[i].offset, offset);
      EXPECT_EQ(task.chunks[i].size, c.sizes[i]);
      EXPECT_EQ(task.chunks[i].status, ChunkStatus::Pending);
      offset += c.sizes[i];
    }
    EXPECT_EQ(offset, c.file_size);
  }
}

TEST(UploadTaskPlanTest, NewTaskWritesEveryKeyInOrderWithNulls) {
  auto task = UploadTask::make("/data/a.bin", "sync/abc.bin", 20 * kMiB, 8 * kMiB);
  EXPECT_EQ(task.id.version(), 4);
  // Both stamps must hold the same instant; two separate clock readings could differ.
  EXPECT_EQ(task.created_at, task.updated_at);
  EXPECT_EQ(task.max_retries, 10u);
  // The same arguments must still give a new id, so an id cannot be derived from the paths and
  // sizes.
  EXPECT_NE(task.id, UploadTask::make("/data/a.bin", "sync/abc.bin", 20 * kMiB, 8 * kMiB).id);

  // Replaces the creation time with a fixed instant so that the whole text can be compared;
  // 1,700,000,000 seconds after the epoch is 2023-11-14T22:13:20Z. The random id is taken from the
  // task itself instead.
  task.created_at = task.updated_at = at(1'700'000'000'000'000'000);
  // Comparing the complete text fixes the key order and shows that unset values are written as
  // null rather than left out. The sizes are plain byte counts: 20 MiB is 20971520, and the third
  // chunk starts at 2 * 8388608 = 16777216.
  const std::string expected =
      R"({"id":")" + task.id.to_string() +
      R"(","file_path":"/data/a.bin","remote_path":"sync/abc.bin","file_size":20971520,"file_md5":null,)"
      R"("status":"Pending","priority":"Normal","chunks":[)" +
      chunk_json(0, 8388608, 0) + "," + chunk_json(1, 8388608, 8388608) + "," +
      chunk_json(2, 4194304, 16777216) +
      R"(],"chunk_size":8388608,"upload_id":null,"created_at":"2023-11-14T22:13:20Z",)"
      R"("updated_at":"2023-11-14T22:13:20Z","started_at":null,"completed_at":null,"error":null,)"
      R"("retry_count":0,"max_retries":10,"metadata":{},"is_retry":false})";
  EXPECT_EQ(task.to_json().value(), expected);
}

TEST(UploadTaskStatusTest, StampsAreSetOnceAndNeverCleared) {
  auto task = UploadTask::make("/f", "k", 1, 1);
  task.set_status(TaskStatus::Uploading, at(1000));
  // Repeating a status moves updated_at to 2000 but leaves started_at at the first 1000.
  task.set_status(TaskStatus::Uploading, at(2000));
  EXPECT_EQ(task.started_at, at(1000));
  EXPECT_EQ(task.updated_at, at(2000));

  // Failed stamps completed_at with 3000. Neither the return to Pending nor the later Cancelled
  // replaces or clears it, so a task that was tried again keeps the time of its first end.
  task.set_status(TaskStatus::Failed, at(3000));
  task.set_status(TaskStatus::Pending, at(4000));
  task.set_status(TaskStatus::Cancelled, at(5000));
  EXPECT_EQ(task.status, TaskStatus::Cancelled);
  EXPECT_EQ(task.completed_at, at(3000));
  EXPECT_EQ(task.started_at, at(1000));
  EXPECT_EQ(task.updated_at, at(5000));

  // Pausing neither starts nor ends a task, so a task paused before any upload has neither stamp.
  auto paused = UploadTask::make("/f", "k", 1, 1);
  paused.set_status(TaskStatus::Paused);
  EXPECT_FALSE(paused.started_at || paused.completed_at);
}

TEST(UploadTaskJsonTest, TimesUseShortestFractionAndZ) {
  const struct {
    std::int64_t nanos;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {500'000'000, "1970-01-01T00:00:00.500Z"},
      {1'000, "1970-01-01T00:00:00.000001Z"},
      {1, "1970-01-01T00:00:00.000000001Z"},
  };
  // The fraction takes 0, 3, 6 or 9 digits, the fewest of these that lose nothing: half a second
  // needs three (.500), one microsecond six and one nanosecond nine.
  for (const auto& c : cases) {
    auto task = UploadTask::make("/f", "k", 0, 1);
    task.created_at = at(c.nanos);
    EXPECT_NE(task.to_json()->find(std::string(R"("created_at":")") + c.text + "\""), std::string::npos)
        << c.text;
  }
}

TEST(UploadTaskJsonTest, RoundTripsEveryField) {
  // The path holds letters outside ASCII and quotes that JSON must escape. 9 MiB in 5 MiB steps
  // gives two chunks, which the assignments to chunks[0] and chunks[1] below rely on.
  auto task = UploadTask::make("/dåta/ä \"q\".bin", "sync/x", 9 * kMiB, 5 * kMiB);
  task.file_md5 = "d41d8cd98f00b204e9800998ecf8427e";
  task.priority = TaskPriority::Urgent;
  task.upload_id = "up-1";
  // All nine fraction digits are in use, so a writer or reader that rounds to micro- or
  // milliseconds would fail the comparison. Going on to Failed also fills completed_at, so both
  // optional stamps are set.
  task.set_status(TaskStatus::Uploading, at(1'500'000'000'123'456'789));
  task.set_status(TaskStatus::Failed, at(1'500'000'001'000'000'000));
  task.error = CommandError::network("reset by peer");
  task.retry_count = 2;
  task.max_retries = 3;
  task.metadata = {{"file_id", "f1"}, {"parent_id", "p"}};
  task.is_retry = true;
  task.chunks[0].status = ChunkStatus::Completed;
  task.chunks[0].etag = "\"e0\"";
  task.chunks[0].md5 = "abc";
  task.chunks[1].upload_url = "https://u";
  task.chunks[1].retry_count = 4;

  const auto text = task.to_json();
  ASSERT_TRUE(text.has_value());
  const auto back = UploadTask::parse(*text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, task);

  // The positional form holds the same 19 values in field order.
  const auto tree = json::parse(*text);
  ASSERT_TRUE(tree.has_value());
  std::string positional = "[";
  // Turns the object into an array by dropping the keys. The text is longer than its opening
  // bracket once a value has been added, so the comma is left out before the first value only.
  // This works because the writer's key order is also the order in which the positional reader
  // takes its values.
  for (const auto& m : tree->members()) positional += (positional.size() > 1 ? "," : "") + m.value->dump();
  const auto from_array = UploadTask::parse(positional + "]");
  ASSERT_TRUE(from_array.has_value()) << from_array.error().text();
  EXPECT_EQ(*from_array, task);

  // Wraps the same fully filled task, so the snapshot's round trip covers nested chunks, error and
  // metadata as well as its own members.
  const TaskSnapshot snap{task, UploadProgress{1, 2, 3, 4, 50.0, 1, 2}, at(7)};
  const auto snap_back = TaskSnapshot::parse(snap.to_json().value());
  ASSERT_TRUE(snap_back.has_value()) << snap_back.error().text();
  EXPECT_EQ(*snap_back, snap);
}

TEST(UploadTaskJsonTest, PathThatIsNotUtf8CannotBeWritten) {
  // The byte 0xFF occurs in no valid UTF-8 text, so the path has no exact JSON form. Writing must
  // fail instead of storing an altered path that names another file.
  auto task = UploadTask::make(std::string("/bad\xff"), "k", 0, 1);
  EXPECT_EQ(task.to_json().error(), CommandError::serialization("path contains invalid UTF-8 characters"));
  // The snapshot and the checkpoint carry the same path, so each must refuse to be written too.
  const TaskSnapshot snap{task, {}, at(0)};
  EXPECT_FALSE(snap.to_json().has_value());
  EXPECT_FALSE(CheckpointInfo::from_task(task, std::nullopt).to_json().has_value());
}

TEST(UploadProgressJsonTest, NonFinitePercentageIsWrittenAsNullAndDoesNotReadBack) {
  // JSON has no form for NaN or infinity, so both are written as null. The reader demands a number
  // for percentage, which makes such a record writable but not readable.
  const UploadProgress p{.percentage = std::nan("")};
  const std::string text = p.to_json();
  EXPECT_EQ(text, R"({"uploaded_bytes":0,"total_bytes":0,"speed":0,"eta":null,"percentage":null,)"
                  R"("completed_chunks":0,"total_chunks":0})");
  EXPECT_FALSE(UploadProgress::parse(text).has_value());
  EXPECT_EQ(UploadProgress{.percentage = INFINITY}.to_json(), text);
}

// The stored-record edge cases: each text must fail with exactly this reader text and position.
TEST(UploadRecordReadTest, RejectsWithReaderTextAndPosition) {
  // With its two braces this object is 47 characters long. A missing field is only known at the
  // closing brace, hence column 47 in the expected error.
  const std::string chunk_fields = R"("index":0,"size":1,"offset":0,"retry_count":0)";  // no status
  const struct {
    const char* what;
    // Each read is kept as a function so that records of different types fit in one table. The
    // first one uses chunk_fields by reference, which lives until the loop below is done.
    std::function<std::optional<std::string>()> read;
    std::string error;
  } cases[] = {
      {"chunk without status", [&] { return ChunkInfo::parse("{" + chunk_fields + "}").error().text(); },
       "missing field `status` at line 1 column 47"},
      {"chunk retry_count past u32",
       [] {
         return ChunkInfo::parse(
                    R"({"index":0,"size":1,"offset":0,"status":"Pending","retry_count":4294967296})")
             .error()
             .text();
       },
       "invalid value: integer `4294967296`, expected u32 at line 1 column 74"},
      {"status in lower case",
       [] {
         return ChunkInfo::parse(R"({"index":0,"size":1,"offset":0,"status":"done","retry_count":0})")
             .error()
             .text();
       },
       "unknown variant `done`, expected one of `Pending`, `Uploading`, `Completed`, `Failed` at line 1 "
       "column 46"},
      {"chunk array too short", [] { return ChunkInfo::parse(R"([0,1,0,null,"Pending"])").error().text(); },
       "invalid length 5, expected struct ChunkInfo with 8 elements at line 1 column 22"},
      {"progress array too short", [] { return UploadProgress::parse("[1,2,3]").error().text(); },
       "invalid length 3, expected struct UploadProgress with 7 elements at line 1 column 7"},
      {"chunk as a string", [] { return ChunkInfo::parse(R"("x")").error().text(); },
       "invalid type: string \"x\", expected struct ChunkInfo at line 1 column 3"},
      {"chunk array too long",
       [] { return ChunkInfo::parse(R"([0,1,0,null,"Pending",0,null,null,7])").error().text(); },
       "trailing characters at line 1 column 35"},
      {"repeated key", [] { return UploadProgress::parse(R"({"speed":1,"speed":2})").error().text(); },
       "duplicate field `speed` at line 1 column 18"},
  };
  // The column is that of the last character read when the error is found. A repeated speed key is
  // refused at its closing quote, column 18, before its value is seen, and 4294967296, one more
  // than a u32 holds, at its last digit, column 74.
  for (const auto& c : cases) EXPECT_EQ(c.read(), c.error) << c.what;
}

TEST(UploadRecordReadTest, EnumerationsReadNameOrUnitObject) {
  // Reads a status from text in the way a stored record does. In the resulting error, message is
  // the bare reason, and text() adds the line and column to it.
  const auto status = [](std::string_view text) {
    return json::from_text<TaskStatus>(
        text, [](const json::Value& v, const json::Context& cx) { return read_task_status(v, cx); });
  };
  EXPECT_EQ(status(R"("Cancelled")"), TaskStatus::Cancelled);
  EXPECT_EQ(status(R"({"Cancelled":null})"), TaskStatus::Cancelled);
  // In the object form the name is the key and its value must be null; any other value is refused,
  // and so is a bare number.
  EXPECT_FALSE(status(R"({"Cancelled":1})").has_value());
  EXPECT_FALSE(status("4").has_value());
  EXPECT_EQ(
      status(R"("cancelled")").error().message,
      "unknown variant `cancelled`, expected one of `Pending`, `Queued`, `Uploading`, `Paused`, `Completed`, "
      "`Failed`, `Cancelled`");
  EXPECT_EQ(status(R"("cancelled")").error().text(),
            "unknown variant `cancelled`, expected one of `Pending`, `Queued`, `Uploading`, `Paused`, "
            "`Completed`, `Failed`, `Cancelled` at line 1 column 11");
  EXPECT_EQ(status(R"({"Cancelled":1})").error().text(),
            "invalid type: integer `1`, expected unit at line 1 column 14");

  // Priorities are compared with the ordinary less-than operator, so the enumerators must keep
  // rising from Low to Urgent.
  EXPECT_LT(TaskPriority::Low, TaskPriority::Normal);
  EXPECT_LT(TaskPriority::Normal, TaskPriority::High);
  EXPECT_LT(TaskPriority::High, TaskPriority::Urgent);
  EXPECT_EQ(static_cast<int>(TaskPriority::Low), 1);
  EXPECT_EQ(fmt::format("{} {} {}", TaskStatus::Uploading, TaskPriority::High, ChunkStatus::Failed),
            "Uploading High Failed");
}

TEST(UploadRecordReadTest, ChunkReadsAbsentOptionalsAndSkipsUnknownKeys) {
  // The keys come in another order than the writer's, and the unknown one holds nested values that
  // must be skipped as a whole. The absent md5, upload_url and etag read as unset.
  const auto c = ChunkInfo::parse(
      R"({"extra":{"a":[1,{"b":null}]},"retry_count":2,"status":{"Completed":null},"offset":5,"size":3,"index":1})");
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ(*c, (ChunkInfo{
                    .index = 1, .size = 3, .offset = 5, .status = ChunkStatus::Completed, .retry_count = 2}));
}

TEST(UploadRecordReadTest, TaskFieldRules) {
  auto task = UploadTask::make("/f", "k", 10, 4);
  // Fixes both times at the epoch, because the offset case below searches for exactly that text.
  task.created_at = task.updated_at = at(0);
  std::string text = task.to_json().value();
  // Returns a copy of the task's text with the first occurrence of one piece replaced, leaving the
  // base text intact for the next case. The piece must be present: replace throws out_of_range for
  // a position of npos.
  const auto with = [&](std::string_view from, std::string_view to) {
    std::string t = text;
    const auto pos = t.find(from);
    EXPECT_NE(pos, std::string::npos) << from;
    return t.replace(pos, from.size(), to);
  };

  // An error that is only a text fails the whole task; an error object reads, an unknown type too.
  const auto plain = UploadTask::parse(with(R"("error":null)", R"("error":"boom")"));
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().message, R"(invalid type: string "boom", expected a CommandError struct)");
  const auto object = UploadTask::parse(with(R"("error":null)", R"("error":{"type":"Io","message":"m"})"));
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(object->error, CommandError::io("m"));

  // A stored time with an offset reads as the same instant.
  const auto offset = UploadTask::parse(
      with(R"("created_at":"1970-01-01T00:00:00Z")", R"("created_at":"1970-01-01T08:00:00+08:00")"));
  ASSERT_TRUE(offset.has_value());
  EXPECT_EQ(offset->created_at, at(0));
  // Only the instant is kept, not the offset it was written with: 08:00 at +08:00 is midnight UTC
  // and is written back with Z.
  EXPECT_NE(offset->to_json()->find(R"("created_at":"1970-01-01T00:00:00Z")"), std::string::npos);

  // The piece removed includes its leading comma, so the rest is still valid JSON and the only
  // thing wrong is the missing flag, which has no default.
  const auto no_retry_flag = UploadTask::parse(with(R"(,"is_retry":false)", ""));
  EXPECT_EQ(no_retry_flag.error().message, "missing field `is_retry`");
  const auto bad_id = UploadTask::parse(with(task.id.to_string(), "not-a-uuid"));
  EXPECT_TRUE(bad_id.error().message.starts_with("UUID parsing failed: ")) << bad_id.error().message;
  // Elements are read in order before the length is judged: [1] already fails on its first value,
  // which is no UUID, while [] has nothing to read and reports its length.
  const auto short_array = UploadTask::parse("[1]");
  EXPECT_EQ(short_array.error().message, "invalid type: integer `1`, expected a UUID string");
  const auto empty_array = UploadTask::parse("[]");
  EXPECT_EQ(empty_array.error().message, "invalid length 0, expected struct UploadTask with 19 elements");
}

TEST(CheckpointInfoTest, FromTaskKeepsCompletedPartsInOrder) {
  // Gives parts of 8, 8 and 4 MiB. Only the first and the last become Completed below, so the kept
  // parts are not neighbours and must keep their own index and offset.
  auto task = UploadTask::make("/f", "sync/k", 20 * kMiB, 8 * kMiB);
  task.metadata = {{"a", "b"}};
  task.priority = TaskPriority::High;
  task.chunks[0].status = ChunkStatus::Completed;
  task.chunks[0].etag = "e0";
  task.chunks[1].status = ChunkStatus::Failed;
  task.chunks[2].status = ChunkStatus::Completed;  // no etag

  // The upload id comes from the argument; the task has none of its own here.
  const auto cp = CheckpointInfo::from_task(task, "up-9");
  ASSERT_EQ(cp.completed_chunks.size(), 2u);
  EXPECT_EQ(cp.completed_chunks[0].index, 0u);
  EXPECT_EQ(cp.completed_chunks[0].etag, "e0");
  EXPECT_EQ(cp.completed_chunks[1].index, 2u);
  EXPECT_EQ(cp.completed_chunks[1].etag, "");
  EXPECT_EQ(cp.completed_chunks[1].offset, 16 * kMiB);
  // Counts the completed parts only, 8 + 4 MiB. The one without an etag is included, and the
  // failed one is not.
  EXPECT_EQ(cp.uploaded_bytes, 12 * kMiB);
  // Counts the whole plan, not just the completed parts, so a reader can tell how many are still
  // to be sent.
  EXPECT_EQ(cp.total_chunks, 3u);
  EXPECT_EQ(cp.upload_id, "up-9");
  EXPECT_EQ(cp.task_id, task.id);
  EXPECT_EQ(cp.created_at, task.created_at);
  EXPECT_EQ(cp.priority, TaskPriority::High);
  EXPECT_EQ(cp.metadata, task.metadata);

  const auto text = cp.to_json().value();
  EXPECT_NE(text.find(R"("etag":"")"), std::string::npos);
  const auto back = CheckpointInfo::parse(text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, cp);

  // 10 bytes in steps of 4 give parts of 4, 4 and 2, so a task with nothing uploaded still reports
  // three chunks.
  const auto none = CheckpointInfo::from_task(UploadTask::make("/f", "k", 10, 4), std::nullopt);
  EXPECT_TRUE(none.completed_chunks.empty());
  EXPECT_EQ(none.uploaded_bytes, 0u);
  EXPECT_EQ(none.total_chunks, 3u);
  EXPECT_NE(none.to_json()->find(R"("upload_id":null)"), std::string::npos);
}

TEST(CheckpointInfoTest, ReaderRequiresPriorityAndAcceptsMissingUploadId) {
  auto cp = CheckpointInfo::from_task(UploadTask::make("/f", "k", 10, 4), std::nullopt);
  cp.created_at = cp.updated_at = at(0);
  const std::string text = cp.to_json().value();
  // Removes one member from a copy of the text. The member is passed with its trailing comma so
  // that what remains is valid JSON, and it must be present, since erase throws for npos.
  auto without = [&](std::string_view member) {
    std::string t = text;
    return t.erase(t.find(member), member.size());
  };
  // Leaving upload_id out reads the same as a null.
  const auto no_upload_id = CheckpointInfo::parse(without(R"("upload_id":null,)"));
  ASSERT_TRUE(no_upload_id.has_value()) << no_upload_id.error().text();
  EXPECT_FALSE(no_upload_id->upload_id);
  // A checkpoint without a priority is refused instead of being given Normal.
  EXPECT_EQ(CheckpointInfo::parse(without(R"("priority":"Normal",)")).error().message,
            "missing field `priority`");
}

TEST(CheckpointInfoTest, TheFileIdentityOfTheTasksUploadIsKeptAndOldCheckpointsReadWithoutIt) {
  auto task = UploadTask::make("/f", "sync/k", 20 * kMiB, 8 * kMiB);
  task.upload_id = "up-1";
  // The values include a negative number and one beyond 32 bits, so a reader or writer with too
  // narrow or unsigned a type would fail the round trip below.
  task.file_identity = FileIdentity{20 * kMiB, -5, 999'999'999, 2049, 1ULL << 40};

  // Of the task's own upload only: another upload id was not started from that file.
  EXPECT_EQ(CheckpointInfo::from_task(task, "up-1").file_identity, task.file_identity);
  EXPECT_FALSE(CheckpointInfo::from_task(task, "up-2").file_identity);
  EXPECT_FALSE(CheckpointInfo::from_task(task, std::nullopt).file_identity);

  const auto cp = CheckpointInfo::from_task(task, "up-1");
  const std::string text = cp.to_json().value();
  const auto back = CheckpointInfo::parse(text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, cp);

  // Written before the identity was kept: byte for byte the same form, read without one.
  auto older = cp;
  older.file_identity.reset();
  const std::string old_text = older.to_json().value();
  EXPECT_EQ(old_text.find("file_identity"), std::string::npos);
  // Cuts the new text at the identity's comma and closes the object again. This holds only while
  // file_identity is the last member and is left out, not written as null, when unset.
  EXPECT_EQ(old_text, text.substr(0, text.find(R"(,"file_identity")")) + "}");
  const auto old_back = CheckpointInfo::parse(old_text);
  ASSERT_TRUE(old_back.has_value()) << old_back.error().text();
  EXPECT_FALSE(old_back->file_identity);

  // A damaged identity makes the checkpoint unreadable rather than unchecked.
  std::string damaged = text;
  damaged.replace(damaged.find(R"("inode":)"), 8, R"("inode":"x",)");
  EXPECT_FALSE(CheckpointInfo::parse(damaged).has_value());
  // The identity is no field of the task's own JSON: snapshots keep their form.
  EXPECT_EQ(task.to_json().value().find("file_identity"), std::string::npos);
}

TEST(TaskSnapshotTest, ProgressWithoutPercentageFailsAndExtraKeysAreIgnored) {
  auto task = UploadTask::make("/f", "k", 0, 1);
  const TaskSnapshot snap{task, {}, at(0)};
  std::string text = snap.to_json().value();
  std::string extra = text;
  // Position 1 is just after the opening brace, so the unknown member comes first and its array
  // value has to be skipped before any known key.
  extra.insert(1, R"("schema":[1,2],)");
  EXPECT_TRUE(TaskSnapshot::parse(extra).has_value());
  std::string no_pct = text;
  // The default progress writes its percentage with a fraction, as 0.0, and the erased piece takes
  // the comma along to keep the JSON valid.
  const std::string member = R"("percentage":0.0,)";
  no_pct.erase(no_pct.find(member), member.size());
  EXPECT_EQ(TaskSnapshot::parse(no_pct).error().message, "missing field `percentage`");
}

TEST(RequestRecordTest, ArgumentsReadByFieldRules) {
  // Marks the values as call arguments. They are read from a tree that is already parsed, so the
  // errors expected below name no line or column.
  const json::Context arg{json::Source::Argument};
  const auto read_batch = [&](std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value());
    return BatchUploadRequest::from_json(*v, arg);
  };
  // The two files use both accepted forms: an object with an unknown key, and an array in field
  // order. In the array the optional priority and metadata are null and read as unset.
  const auto ok = read_batch(
      R"({"files":[{"file_path":"/a","remote_path":"sync/a","priority":"High","metadata":{"k":"v"},"x":1},)"
      R"(["/b","sync/b",null,null]],"oss_config":{"provider":"AwsS3","bucket":"b"},"default_priority":null})");
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  ASSERT_EQ(ok->files.size(), 2u);
  EXPECT_EQ(ok->files[0].priority, TaskPriority::High);
  EXPECT_EQ(ok->files[0].metadata, (Metadata{{"k", "v"}}));
  EXPECT_EQ(ok->files[1].remote_path, "sync/b");
  EXPECT_FALSE(ok->files[1].priority);
  EXPECT_EQ(ok->oss_config.provider, OssProvider::AwsS3);

  // An array that is too long is reported here by its length, while the same mistake in a stored
  // text gives trailing characters. The array form of BatchUploadFile needs all four elements, so
  // optional ones must be given as null.
  const struct {
    const char* text;
    const char* error;
  } failures[] = {
      {R"({"files":[],"oss_config":{}})", "missing field `provider`"},
      {R"({"files":[],"oss_config":{"provider":"aws"}})",
       "unknown variant `aws`, expected `Aliyun` or `AwsS3`"},
      {R"({"files":[],"oss_config":[]})", "invalid length 0, expected struct OssConfig with 1 element"},
      {R"({"files":[],"oss_config":["Aliyun","AwsS3"]})",
       "invalid length 2, expected fewer elements in array"},
      {R"({"files":[],"oss_config":"Aliyun"})", "invalid type: string \"Aliyun\", expected struct OssConfig"},
      {R"({"files":[{"remote_path":"k"}],"oss_config":["Aliyun"]})", "missing field `file_path`"},
      {R"({"files":[["/a","k"]],"oss_config":["Aliyun"]})",
       "invalid length 2, expected struct BatchUploadFile with 4 elements"},
      {R"(["x"])", "invalid type: string \"x\", expected a sequence"},
      {R"(5)", "invalid type: integer `5`, expected struct BatchUploadRequest"},
  };
  for (const auto& f : failures) EXPECT_EQ(read_batch(f.text).error().text(), f.error) << f.text;

  // Combines the array form of the request with the object form of the priority.
  const auto one = json::parse(R"(["/a","sync/a",{"Urgent":null},{"a":"1"}])");
  const auto req = CreateUploadTaskRequest::from_json(*one, arg);
  ASSERT_TRUE(req.has_value()) << req.error().text();
  EXPECT_EQ(req->priority, TaskPriority::Urgent);
  const auto aliyun = json::parse(R"(["Aliyun"])");
  EXPECT_EQ(OssConfig::from_json(*aliyun, arg)->provider, OssProvider::Aliyun);
}

TEST(BuildRegionTest, OnlyExactMainlandMeansTheMainlandStore) {
  const struct {
    const char* region;
    bool oversea;
  } cases[] = {{"mainland", false}, {"Mainland", true}, {"mainland ", true}, {"", true}, {"oversea", true}};
  // The comparison is exact: a capital letter or a trailing space already makes the region
  // oversea, so a misspelt value never selects the mainland store.
  for (const auto& c : cases) EXPECT_EQ(is_oversea_region(c.region), c.oversea) << c.region;
  EXPECT_EQ(build_region(), "oversea");

  std::vector<std::thread> readers;
  // Sized before the threads start and not resized later, so each thread writes to its own slot
  // and needs no lock.
  std::vector<const std::string*> seen(8);
  for (std::size_t i = 0; i < seen.size(); ++i) readers.emplace_back([&, i] { seen[i] = &build_region(); });
  // The slots may be read only after the joins, which make the threads' writes visible here.
  for (auto& t : readers) t.join();
  // Compares addresses, not contents: callers racing for the first use must all get a reference to
  // one and the same string.
  for (const auto* s : seen) EXPECT_EQ(s, &build_region());
  EXPECT_TRUE(is_oversea_region());
}

}  // namespace
}  // namespace tessora::upload
