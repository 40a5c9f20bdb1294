/*
 * Builds two fixed snapshots, writes them as JSON, and derives a table of variant texts by
 * swapping literal fragments of that JSON. Each row carries the verdict expected for it: the
 * writer's own form, readable but written otherwise, or refused. The fragments repeat values set
 * in the snapshot builders and the writer's exact spacing and key order, so a change to either
 * must be followed in the table. A fragment that no longer matches fails the running test at the
 * replacement step, so a row cannot silently turn into the unchanged text.
 */
#include "common/snapshot_forms.hpp"

#include <gtest/gtest.h>

namespace tessora::test {
namespace {

using upload::TaskSnapshot;

// The base is 1765000000 seconds after the Unix epoch, which is 2025-12-06T05:46:40Z. An offset of
// 6'000'000'000 therefore reads 05:46:46Z, and the time fragments in the table are built on these
// values.
support::UtcTime at_nanos(std::int64_t nanos_after_base) {
  return support::from_unix_nanos(1'765'000'000'000'000'000 + nanos_after_base);
}

std::string text_of(const TaskSnapshot& s) {
  // A failed write is recorded as a test failure and yields an empty string, so the table can
  // still be built and the missing result is not dereferenced.
  auto text = s.to_json();
  EXPECT_TRUE(text);
  return text ? *text : std::string();
}

// `text` with the first `from` replaced by `to`; a `from` that is not there fails the test.
std::string with(const std::string& text, std::string_view from, std::string_view to) {
  // Just the first match is replaced, which matters for short fragments: replacing "{" changes the
  // opening brace of the whole snapshot. Calls can be nested, and the inner edit is then applied
  // before the outer search.
  const std::size_t at = text.find(from);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no " << from << " in " << text;
    return text;
  }
  std::string out = text;
  out.replace(at, from.size(), to);
  return out;
}

}  // namespace

TaskSnapshot rich_snapshot() {
  TaskSnapshot s;
  // The path mixes two-byte and three-byte UTF-8 with a quote, a backslash, a tab and the control
  // bytes 0x01, 0x1F and 0x7F, so the escape rows have something to replace. A size of 20 MiB in
  // steps of 8 MiB makes three parts of 8, 8 and 4 MiB, in line with total_chunks below.
  s.task = upload::UploadTask::make("/data/f\xC3\xBC \"q\" \\ \t\x01\x1f\x7f\xE4\xB8\xAD.bin",
                                    "sync/\xC3\xA9/b.bin", 20 * 1024 * 1024, 8 * 1024 * 1024);
  // The parse result is dereferenced unchecked, so this literal must remain a valid id. Its
  // letters a and b are what the upper-case row changes.
  s.task.id = *support::Uuid::parse("b0000000-0000-4000-8000-0000000000ab");
  s.task.status = upload::TaskStatus::Uploading;
  // Indexing part 0 requires that make() has already created the parts; the other two stay as
  // make() left them.
  s.task.chunks[0].status = upload::ChunkStatus::Completed;
  s.task.chunks[0].md5 = "abc";
  s.task.chunks[0].etag = "\"e0\"";
  s.task.upload_id = "up-1";
  // The offsets are chosen for the number of digits in the fraction: three, six and nine here, and
  // none for last_updated.
  s.task.created_at = at_nanos(123'000'000);    // .123Z
  s.task.updated_at = at_nanos(5'123'456'000);  // .123456Z
  s.task.started_at = at_nanos(1'123'456'789);  // .123456789Z
  s.task.error = upload::CommandError::network("timed out\n");
  s.task.retry_count = 2;
  // Byte order: '"' (0x22) < 'A' < 'k'; in the escaped text the backslash (0x5C) would sort after 'A'.
  s.task.metadata = {{"\"", "x"}, {"A", "y"}, {"k", "\xE4\xB8\xAD"}};
  s.task.is_retry = true;
  // These numbers are set by hand and not computed from the parts. 8388608 is one finished part of
  // 8 MiB and 20971520 is the full 20 MiB, but 41.66 is simply a value with a fraction that the
  // percentage rows search for.
  s.progress = {.uploaded_bytes = 8388608,
                .total_bytes = 20971520,
                .speed = 1234,
                .eta = 7,
                .percentage = 41.66,
                .completed_chunks = 1,
                .total_chunks = 3};
  s.last_updated = at_nanos(6'000'000'000);  // whole second
  return s;
}

TaskSnapshot plain_snapshot() {
  TaskSnapshot s;
  // With a size of zero there is nothing to split into parts. The three times set below are the
  // same instant, so the leap day rows name the created_at key in their fragment to change that
  // one alone.
  s.task = upload::UploadTask::make("/data/c", "sync/c", 0, 8 * 1024 * 1024);
  s.task.id = *support::Uuid::parse("c0000000-0000-4000-8000-0000000000cd");
  s.task.created_at = at_nanos(0);
  s.task.updated_at = at_nanos(0);
  s.last_updated = at_nanos(0);
  return s;
}

std::vector<SnapshotForm> snapshot_forms() {
  constexpr auto kWritten = SnapshotForm::Kind::Written;
  constexpr auto kOther = SnapshotForm::Kind::Other;
  constexpr auto kUnread = SnapshotForm::Kind::Unread;
  // The value is kept next to its text because the task and the progress are also written on their
  // own below, for the rows that need them as separate pieces.
  const TaskSnapshot rich_value = rich_snapshot();
  const std::string rich = text_of(rich_value);
  const std::string plain = text_of(plain_snapshot());
  auto task_text = rich_value.task.to_json();
  const std::string task = task_text ? *task_text : std::string();
  // This text must occur unchanged inside `rich`: one row replaces it as a whole, and another
  // inserts a second copy before the original.
  const std::string progress = rich_value.progress.to_json();
  // The leading comma belongs to the fragment, so removing it leaves well-formed JSON. To move the
  // key to the front, substr(1) drops that comma and a new one is put after the value. The time is
  // the base plus six seconds, as set in rich_snapshot().
  const std::string last_updated = R"(,"last_updated":"2025-12-06T05:46:46Z")";
  const std::string id = R"("id":"b0000000-0000-4000-8000-0000000000ab")";

  // Several rows sit on either side of a limit. 18446744073709551615 is the largest unsigned
  // 64-bit value and is accepted, while one more is refused; 4294967296 is one past the unsigned
  // 32-bit range. February 29 is accepted for 2024 and refused for 2025. Repeated keys are
  // accepted in the metadata but refused in the task and the snapshot. The rows on max_retries
  // search for 10, which rich_snapshot() never sets, so they depend on the default of the upload
  // task.
  std::vector<SnapshotForm> forms = {
      {"rich, as written", rich, kWritten},
      {"plain, as written", plain, kWritten},
      {"largest file size", with(rich, "\"file_size\":20971520", "\"file_size\":18446744073709551615"),
       kWritten},
      {"percentage without a fraction", with(rich, "\"percentage\":41.66", "\"percentage\":41"), kWritten},
      {"error of the kind Unknown", with(rich, "\"type\":\"Network\"", "\"type\":\"Unknown\""), kWritten},
      {"leap day", with(plain, "\"created_at\":\"2025-12-06", "\"created_at\":\"2024-02-29"), kWritten},
      {"no eta", with(rich, "\"eta\":7", "\"eta\":null"), kWritten},

      // Read, but written otherwise.
      {"task keys in another order",
       with(with(rich, ",\"is_retry\":true}", "}"), "{\"task\":{", "{\"task\":{\"is_retry\":true,"), kOther},
      {"snapshot keys in another order",
       with(with(rich, last_updated, ""), "{", "{" + last_updated.substr(1) + ","), kOther},
      {"blank after a colon", with(rich, "\"file_size\":", "\"file_size\": "), kOther},
      {"blank inside the task", with(rich, ",\"chunks\"", " ,\"chunks\""), kOther},
      {"blank before the text", " " + rich, kOther},
      {"line end after the text", rich + "\n", kOther},
      {"escaped e acute", with(rich, "sync/\xC3\xA9", "sync/\\u00e9"), kOther},
      {"escaped solidus", with(rich, "\"sync/", "\"sync\\/"), kOther},
      {"line feed as \\u000a", with(rich, "timed out\\n", "timed out\\u000a"), kOther},
      {"tab as \\u0009", with(rich, " \\t\\u0001", " \\u0009\\u0001"), kOther},
      {"upper-case hex escape", with(rich, "\\u001f", "\\u001F"), kOther},
      {"escaped pair for a non-BMP character", with(rich, "sync/\xC3\xA9", "sync/\\ud83d\\ude00"), kOther},
      {"upper-case id", with(rich, id, R"("id":"B0000000-0000-4000-8000-0000000000AB")"), kOther},
      {"id in braces", with(rich, id, R"("id":"{b0000000-0000-4000-8000-0000000000ab}")"), kOther},
      {"id without hyphens", with(rich, id, R"("id":"b00000000000400080000000000000ab")"), kOther},
      {"milliseconds in six digits", with(rich, "40.123Z", "40.123000Z"), kOther},
      {"zero fraction", with(rich, "46:46Z", "46:46.000Z"), kOther},
      {"offset instead of Z", with(rich, "40.123Z", "40.123+00:00"), kOther},
      {"other offset", with(rich, "05:46:40.123Z", "06:46:40.123+01:00"), kOther},
      {"lower-case separator", with(rich, "2025-12-06T05:46:40", "2025-12-06t05:46:40"), kOther},
      {"unknown task key", with(rich, "{\"task\":{", "{\"task\":{\"extra\":[1,{\"a\":null}],"), kOther},
      {"unknown progress key", with(rich, "{\"uploaded_bytes\"", "{\"x\":0,\"uploaded_bytes\""), kOther},
      {"unknown error key", with(rich, "\"type\":\"Network\"", "\"type\":\"Network\",\"code\":3"), kOther},
      {"error of an unknown kind", with(rich, "\"type\":\"Network\"", "\"type\":\"Weird\""), kOther},
      {"status as an object", with(rich, "\"status\":\"Uploading\"", "\"status\":{\"Uploading\":null}"),
       kOther},
      {"optional time left out", with(rich, "\"completed_at\":null,", ""), kOther},
      {"metadata in escaped-text order", with(rich, R"({"\"":"x","A":"y",)", R"({"A":"y","\"":"x",)"),
       kOther},
      {"metadata key repeated", with(rich, R"({"\"":"x",)", R"({"\"":"z","\"":"x",)"), kOther},
      {"snapshot as an array", "[" + task + "," + progress + ",\"2025-12-06T05:46:46Z\"]", kOther},

      // Not read at all.
      {"repeated task key", with(rich, "\"retry_count\":2", "\"retry_count\":5,\"retry_count\":2"), kUnread},
      {"repeated snapshot key", with(rich, ",\"progress\":", ",\"progress\":" + progress + ",\"progress\":"),
       kUnread},
      {"size as 1.0", with(rich, "\"file_size\":20971520", "\"file_size\":20971520.0"), kUnread},
      {"retries as 1e1", with(rich, "\"max_retries\":10", "\"max_retries\":1e1"), kUnread},
      {"file size past u64", with(rich, "\"file_size\":20971520", "\"file_size\":18446744073709551616"),
       kUnread},
      {"retries past u32", with(rich, "\"max_retries\":10", "\"max_retries\":4294967296"), kUnread},
      {"negative retries", with(rich, "\"max_retries\":10", "\"max_retries\":-1"), kUnread},
      {"leading zero", with(rich, "\"max_retries\":10", "\"max_retries\":010"), kUnread},
      {"flag as a number", with(rich, "\"is_retry\":true", "\"is_retry\":1"), kUnread},
      {"truncated UTF-8 in the path", with(rich, "/data/f\xC3\xBC", "/data/f\xC3"), kUnread},
      {"surrogate bytes in the path", with(rich, "/data/f\xC3\xBC", "/data/f\xED\xA0\x80"), kUnread},
      {"escaped lone surrogate", with(rich, "/data/f\xC3\xBC", "/data/f\\ud800"), kUnread},
      {"raw control character", with(rich, "\\u0001", "\x01"), kUnread},
      {"February 29 of a common year",
       with(plain, "\"created_at\":\"2025-12-06", "\"created_at\":\"2025-02-29"), kUnread},
      {"hour 24", with(rich, "05:46:40.123Z", "24:46:40.123Z"), kUnread},
      {"percentage null", with(rich, "\"percentage\":41.66", "\"percentage\":null"), kUnread},
      {"percentage past f64", with(rich, "\"percentage\":41.66", "\"percentage\":1e400"), kUnread},
      {"progress without a key", with(rich, "\"speed\":1234,", ""), kUnread},
      {"progress as text", with(rich, progress, "\"p\""), kUnread},
      {"no last update", with(rich, last_updated, ""), kUnread},
      {"text after the snapshot", rich + "{}", kUnread},
      {"cut short", rich.substr(0, rich.size() - 1), kUnread},
  };
  return forms;
}

}  // namespace tessora::test
