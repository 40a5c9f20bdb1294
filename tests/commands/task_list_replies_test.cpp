// The replies of the task list commands, byte for byte, over a store whose rows were written directly:
// stored snapshots of every shape, a corrupt one, rows that name no task and ids in other text forms.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "commands/dispatcher.hpp"
#include "commands/upload.hpp"
#include "common/snapshot_forms.hpp"
#include "common/upload_harness.hpp"
#include "support/time.hpp"
#include "upload/store/database/task_operations.hpp"

namespace tessora::commands {
namespace {

namespace db = upload::database;
using support::Uuid;
using upload::TaskSnapshot;
using upload::TaskStatus;

// Fills a store with fixed snapshots and status rows, then compares whole replies of two list
// commands with literal JSON. The fixture does the filling anew for each test: small builders make
// a snapshot with fixed times, save it beside a separately chosen status row, and run plain SQL
// for rows in odd forms. Requests then pass through the dispatcher as JSON text. One command is
// expected to list snapshots by key, the other to follow the Pending status rows, so the order of
// the store calls in the constructor is part of the expected text.
Uuid id_of(std::string_view text) {
  auto id = Uuid::parse(text);
  EXPECT_TRUE(id);
  return id ? *id : Uuid{};
}

// Offsets from one fixed instant keep the expected text constant: at(0) is
// 2025-12-06T05:46:40.123456 UTC and at(5) is 05:46:45.123456. The fraction is a whole number of
// microseconds, which is why the replies show six digits.
support::UtcTime at(std::int64_t seconds) {
  return support::from_unix_nanos((1'765'000'000 + seconds) * 1'000'000'000 + 123'456'000);
}

// The id and times that make() gave the task are replaced, since they would differ between runs.
// The path is appended after "sync/" as it stands, so "/data/a" gives the "sync//data/a" of the
// expected text. Only the total is set in the progress, so a plain task answers total_chunks 0
// even though its chunk list holds one chunk.
TaskSnapshot snapshot(std::string_view id, TaskStatus status, std::string path, std::uint64_t size) {
  TaskSnapshot s;
  s.task = upload::UploadTask::make(path, "sync/" + path, size, 8 * 1024 * 1024);
  s.task.id = id_of(id);
  s.task.status = status;
  s.task.created_at = at(0);
  s.task.updated_at = at(5);
  s.progress.total_bytes = size;
  s.last_updated = at(6);
  return s;
}

// The row's status is passed apart from the snapshot's own status so that the two can disagree.
// ASSERT_TRUE needs a function returning void and leaves only this helper, so a failure here is
// reported but the constructor goes on.
void store(const db::TaskDbPool& pool, const TaskSnapshot& s, std::string_view status_row) {
  auto text = s.to_json();
  ASSERT_TRUE(text);
  ASSERT_TRUE(db::save_task_snapshot(pool, s.task.id, *text));
  ASSERT_TRUE(db::upsert_task_status(pool, s.task.id, status_row));
}

// Runs a script of several statements on one leased connection; the SQL is added to the failure
// message because the callers' scripts differ.
void raw(const db::TaskDbPool& pool, const std::string& sql) {
  auto lease = pool.acquire();
  ASSERT_TRUE(lease);
  ASSERT_TRUE((*lease)->execute_script(sql)) << sql;
}

// TaskInfo records of a, b, c and d, in key order.
constexpr std::string_view kAllTasks =
    R"json([{"id":"a0000000-0000-4000-8000-000000000001","file_path":"/data/a","remote_path":"sync//data/a","file_size":0,"status":"Paused","priority":"Urgent","progress":{"uploaded_bytes":0,"total_bytes":0,"speed":0,"eta":null,"percentage":0.0,"completed_chunks":0,"total_chunks":0},"created_at":"2025-12-06T05:46:40.123456+00:00","updated_at":"2025-12-06T05:46:45.123456+00:00","error":null,"retry_count":0},{"id":"b0000000-0000-4000-8000-000000000002","file_path":"/data/fünf \"q\".bin","remote_path":"sync//data/fünf \"q\".bin","file_size":20971520,"status":"Uploading","priority":"Normal","progress":{"uploaded_bytes":8388608,"total_bytes":20971520,"speed":1234,"eta":7,"percentage":41.66,"completed_chunks":1,"total_chunks":3},"created_at":"2025-12-06T05:46:40.123456+00:00","updated_at":"2025-12-06T05:46:45.123456+00:00","error":{"type":"Network","message":"timed out"},"retry_count":2},{"id":"c0000000-0000-4000-8000-000000000003","file_path":"/data/c.bin","remote_path":"sync//data/c.bin","file_size":5,"status":"Pending","priority":"Normal","progress":{"uploaded_bytes":0,"total_bytes":5,"speed":0,"eta":null,"percentage":0.0,"completed_chunks":0,"total_chunks":0},"created_at":"2025-12-06T05:46:40.123456+00:00","updated_at":"2025-12-06T05:46:45.123456+00:00","error":null,"retry_count":0},{"id":"d0000000-0000-4000-8000-000000000004","file_path":"/data/d","remote_path":"sync//data/d","file_size":7,"status":"Pending","priority":"Normal","progress":{"uploaded_bytes":0,"total_bytes":7,"speed":0,"eta":null,"percentage":0.0,"completed_chunks":0,"total_chunks":0},"created_at":"2025-12-06T05:46:40.123456+00:00","updated_at":"2025-12-06T05:46:45.123456+00:00","error":null,"retry_count":0}])json";

// UploadTask records of b, c, a (as its snapshot holds it) and d, in the order of the status rows.
constexpr std::string_view kPendingTasks =
    R"json([{"id":"b0000000-0000-4000-8000-000000000002","file_path":"/data/fünf \"q\".bin","remote_path":"sync//data/fünf \"q\".bin","file_size":20971520,"file_md5":null,"status":"Uploading","priority":"Normal","chunks":[{"index":0,"size":8388608,"offset":0,"md5":null,"status":"Completed","retry_count":0,"upload_url":null,"etag":"\"e0\""},{"index":1,"size":8388608,"offset":8388608,"md5":null,"status":"Pending","retry_count":0,"upload_url":null,"etag":null},{"index":2,"size":4194304,"offset":16777216,"md5":null,"status":"Pending","retry_count":0,"upload_url":null,"etag":null}],"chunk_size":8388608,"upload_id":"up-1","created_at":"2025-12-06T05:46:40.123456Z","updated_at":"2025-12-06T05:46:45.123456Z","started_at":"2025-12-06T05:46:41.123456Z","completed_at":null,"error":{"type":"Network","message":"timed out"},"retry_count":2,"max_retries":10,"metadata":{"k":"v","z":"中"},"is_retry":false},{"id":"c0000000-0000-4000-8000-000000000003","file_path":"/data/c.bin","remote_path":"sync//data/c.bin","file_size":5,"file_md5":null,"status":"Pending","priority":"Normal","chunks":[{"index":0,"size":5,"offset":0,"md5":null,"status":"Pending","retry_count":0,"upload_url":null,"etag":null}],"chunk_size":8388608,"upload_id":null,"created_at":"2025-12-06T05:46:40.123456Z","updated_at":"2025-12-06T05:46:45.123456Z","started_at":null,"completed_at":null,"error":null,"retry_count":0,"max_retries":10,"metadata":{},"is_retry":false},{"id":"a0000000-0000-4000-8000-000000000001","file_path":"/data/a","remote_path":"sync//data/a","file_size":0,"file_md5":null,"status":"Paused","priority":"Urgent","chunks":[],"chunk_size":8388608,"upload_id":null,"created_at":"2025-12-06T05:46:40.123456Z","updated_at":"2025-12-06T05:46:45.123456Z","started_at":null,"completed_at":"2025-12-06T05:46:49.123456Z","error":null,"retry_count":0,"max_retries":10,"metadata":{},"is_retry":false},{"id":"d0000000-0000-4000-8000-000000000004","file_path":"/data/d","remote_path":"sync//data/d","file_size":7,"file_md5":null,"status":"Pending","priority":"Normal","chunks":[{"index":0,"size":7,"offset":0,"md5":null,"status":"Pending","retry_count":0,"upload_url":null,"etag":null}],"chunk_size":8388608,"upload_id":null,"created_at":"2025-12-06T05:46:40.123456Z","updated_at":"2025-12-06T05:46:45.123456Z","started_at":null,"completed_at":null,"error":null,"retry_count":0,"max_retries":10,"metadata":{},"is_retry":false}])json";

class TaskListReplies : public ::testing::Test {
 protected:
  // Runs before each test, so a test that makes a command delete a snapshot does not affect the
  // others. The status rows go in as b, c, a and then the capital D, which is the order the fast
  // list is expected to answer, while the full list is expected as a, b, c, d.
  TaskListReplies() : harness({}, true) {
    Services s = host.services();
    s.upload = make_upload_commands(*harness.manager);
    dispatcher.emplace(std::move(s));
    const db::TaskDbPool& pool = harness.pool;

    // Running, with parts, an upload id, metadata, a non-ASCII path and an error.
    TaskSnapshot b = snapshot("b0000000-0000-4000-8000-000000000002", TaskStatus::Uploading,
                              "/data/f\xC3\xBC\x6E\x66 \"q\".bin", 20 * 1024 * 1024);
    b.task.upload_id = "up-1";
    // Index 0 exists because 20 MiB in chunks of 8 MiB gives three chunks: 8388608, 8388608 and
    // 4194304 bytes.
    b.task.chunks[0].status = upload::ChunkStatus::Completed;
    b.task.chunks[0].etag = "\"e0\"";
    b.task.started_at = at(1);
    b.task.error = upload::CommandError::network("timed out");
    b.task.retry_count = 2;
    b.task.metadata = {{"k", "v"}, {"z", "\xE4\xB8\xAD"}};
    b.progress.uploaded_bytes = 8 * 1024 * 1024;
    b.progress.completed_chunks = 1;
    b.progress.total_chunks = 3;
    // Deliberately not what the byte counts give: 8 MiB of 20 MiB would be 40 percent. The
    // expected reply holds 41.66, so a command that recalculated the value would fail.
    b.progress.percentage = 41.66;
    b.progress.speed = 1234;
    b.progress.eta = 7;
    // The snapshot says Uploading but the row says Pending, so b belongs in the Pending list and
    // is shown there with the status Uploading.
    store(pool, b, "Pending");
    // Plain and Pending; stored before b, listed after it.
    store(pool, snapshot("c0000000-0000-4000-8000-000000000003", TaskStatus::Pending, "/data/c.bin", 5),
          "Pending");
    // The status row and the snapshot disagree.
    TaskSnapshot a = snapshot("a0000000-0000-4000-8000-000000000001", TaskStatus::Paused, "/data/a", 0);
    a.task.priority = upload::TaskPriority::Urgent;
    // Appears only in the UploadTask form, as 05:46:49.123456Z; the TaskInfo form has no such
    // field.
    a.task.completed_at = at(9);
    store(pool, a, "Pending");
    // A status row written with the id in capitals, one that is no UUID, one without a snapshot.
    TaskSnapshot d = snapshot("d0000000-0000-4000-8000-000000000004", TaskStatus::Pending, "/data/d", 7);
    // This call leaves the snapshot of d in place; its status row is deleted by the next script
    // and replaced by a Pending one in capitals, so "Completed" does not reach any test.
    store(pool, d, "Completed");
    // The fast list must still find d through the capital id and print it in lower case, and must
    // pass over 'x' and the e row without an error or a gap in the array.
    raw(pool,
        "DELETE FROM task_status WHERE task_id = 'd0000000-0000-4000-8000-000000000004';"
        "INSERT INTO task_status (task_id, status) VALUES ('D0000000-0000-4000-8000-000000000004', "
        "'Pending'), ('x', 'Pending'), ('e0000000-0000-4000-8000-000000000005', 'Pending');");
    // A corrupt snapshot with a Pending row, and rows that are no snapshots.
    raw(pool,
        "INSERT INTO kv (key, value, created_at, updated_at) VALUES "
        "('upload:f0000000-0000-4000-8000-000000000006', '{\"task\":1}', 't', 't'), "
        "('upload:zz', '{}', 't', 't'), ('UPLOAD:90000000-0000-4000-8000-000000000009', '{}', 't', 't');"
        "INSERT INTO task_status (task_id, status) VALUES ('f0000000-0000-4000-8000-000000000006', "
        "'Pending');");
  }
  // Goes in as JSON text, so argument parsing is tested along with the command. The default is an
  // empty object for commands that take no arguments.
  CommandReply call(const std::string& name, const std::string& args = "{}") {
    return dispatcher->dispatch(CommandRequest::json_text_call(name, args));
  }

  // Members are destroyed in reverse order, so the dispatcher, whose upload commands were made
  // from the harness's manager, goes before the harness. Keep the harness first.
  tessora::test::ManagerHarness harness;
  test::CommandHost host;
  // Optional because the services can be completed only in the constructor body, after the harness
  // and host exist.
  std::optional<Dispatcher> dispatcher;
};

// The list is driven by the stored snapshots, so d appears once whatever its row looks like, and
// the keys 'upload:zz' and 'UPLOAD:...' add nothing. The corrupt f is left out of the reply, but
// reading must not delete it.
TEST_F(TaskListReplies, AllTasksAnswerEveryParsedSnapshotInKeyOrderAndKeepTheCorruptOne) {
  CommandReply all = call("get_all_tasks");
  ASSERT_TRUE(all.ok);
  EXPECT_EQ(all.body, kAllTasks);
  EXPECT_TRUE(
      db::get_task_snapshot(harness.pool, id_of("f0000000-0000-4000-8000-000000000006"))->has_value());
}

// Unlike the full list, this command removes a snapshot it can't read, which is why the check on f
// comes after the call and expects the opposite result.
TEST_F(TaskListReplies, FastStatusListAnswersUploadTasksInRowOrderAndDropsTheCorruptOne) {
  CommandReply fast = call("get_tasks_by_status_fast", R"({"status":"Pending"})");
  ASSERT_TRUE(fast.ok);
  EXPECT_EQ(fast.body, kPendingTasks);
  EXPECT_FALSE(
      db::get_task_snapshot(harness.pool, id_of("f0000000-0000-4000-8000-000000000006"))->has_value());
  // The status is compared with its letter case: "pending" matches no row and gives an empty list
  // instead of an error.
  EXPECT_EQ(call("get_tasks_by_status_fast", R"({"status":"pending"})").body, "[]");
}

// Each stored form answers what reading it and writing its task answers, in the order of the status rows;
// one that does not read is dropped and deleted.
TEST_F(TaskListReplies, FastStatusListAnswersEveryStoredFormAsReadingItAndWritingItsTaskDoes) {
  const std::vector<tessora::test::SnapshotForm> forms = tessora::test::snapshot_forms();
  // Drops the closing bracket so that more records can be appended; it is put back after the loop.
  // The fixture's own tasks come first because their rows were written earlier.
  std::string expected(kPendingTasks.substr(0, kPendingTasks.size() - 1));
  std::vector<Uuid> unreadable;
  for (std::size_t k = 0; k < forms.size(); ++k) {
    // Pads the index to twelve digits, so k = 7 gives an id ending in 000000000007. The text is
    // saved under this id whatever id it holds itself.
    const Uuid row = id_of(fmt::format("10000000-0000-4000-8000-{:012}", k));
    ASSERT_TRUE(db::save_task_snapshot(harness.pool, row, forms[k].text));
    ASSERT_TRUE(db::upsert_task_status(harness.pool, row, "Pending"));
    // The expected text comes from a full parse and write, so the test holds the fast command to
    // the same result without a literal for each form.
    auto parsed = TaskSnapshot::parse(forms[k].text);
    if (!parsed) {
      unreadable.push_back(row);
      continue;
    }
    auto written = parsed->task.to_json();
    ASSERT_TRUE(written) << forms[k].name;
    expected += "," + *written;
  }
  expected += "]";
  // Without at least one unreadable form the last loop would check nothing and still pass.
  ASSERT_FALSE(unreadable.empty());
  CommandReply fast = call("get_tasks_by_status_fast", R"({"status":"Pending"})");
  ASSERT_TRUE(fast.ok);
  EXPECT_EQ(fast.body, expected);
  for (const Uuid& row : unreadable) EXPECT_FALSE(db::get_task_snapshot(harness.pool, row)->has_value());
}

}  // namespace
}  // namespace tessora::commands
