// The upload commands through the dispatcher, over a real manager on a real SQLite store.

#include <gtest/gtest.h>

#include <set>

#include <regex>
#include <string>
#include <vector>

#include "command_fixture.hpp"
#include "commands/dispatcher.hpp"
#include "commands/upload.hpp"
#include "common/upload_harness.hpp"
#include "support/json.hpp"

namespace tessora::commands {
namespace {

// Sends JSON text through the dispatcher and checks the replies of the upload commands, both the
// success bodies and the exact error texts. Each test gets its own harness with a manager, a store
// and a folder for real files, so counts start from zero. Tests create tasks either through a
// command or directly through the harness, then read them back through other commands to see that
// the change reached the store. Two kinds of refusal appear: unreadable arguments answer a plain
// JSON string, while errors of the command itself answer an object with a type and a message.
class UploadCommands : public ::testing::Test {
 protected:
  UploadCommands() {
    Services s = host.services();
    s.upload = make_upload_commands(*harness.manager);
    // Built last, once the upload commands made from the harness's manager are in the services;
    // the optional lets this wait for the constructor body.
    dispatcher.emplace(std::move(s));
  }
  CommandReply call(const std::string& name, const std::string& args = "{}") {
    return dispatcher->dispatch(CommandRequest::json_text_call(name, args));
  }
  // A body that is not JSON is reported with its text and yields an empty value. EXPECT is used
  // because ASSERT can't stand in a function that returns a value.
  static json::Value parsed(const CommandReply& r) {
    auto v = json::parse(r.body);
    EXPECT_TRUE(v) << r.body;
    return v ? std::move(*v) : json::Value();
  }
  // The path is quoted by the JSON helper, since a temporary path may hold characters such as
  // backslashes that need escaping.
  std::string create_request(const std::string& path) {
    return R"({"request":{"file_path":)" + json::quote(path) + R"(,"remote_path":"sync/x.bin"}})";
  }

  // Declared first so that it is destroyed last, after the dispatcher whose commands were made
  // from its manager.
  tessora::test::ManagerHarness harness;
  test::CommandHost host;
  std::optional<Dispatcher> dispatcher;
};

TEST_F(UploadCommands, TaskIdsAreCheckedAndWrittenInLowerCase) {
  CommandReply bad = call("get_task", R"({"taskId":"abc"})");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.body, R"({"type":"InvalidInput","message":"Invalid task ID format"})");
  // An id of 32 digits without hyphens is accepted, and the answer writes it in the usual
  // hyphenated lower-case form. The error is therefore TaskNotFound and not InvalidInput.
  CommandReply unknown = call("get_task", R"({"taskId":"67E5504410B1426F9247BB680E5FE0C8"})");
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.body, R"({"type":"TaskNotFound","message":"67e55044-10b1-426f-9247-bb680e5fe0c8"})");
  CommandReply number = call("get_task", R"({"taskId":5})");
  EXPECT_EQ(
      number.body,
      R"("invalid args `taskId` for command `get_task`: invalid type: integer `5`, expected a string")");
  // The leading space makes an otherwise valid id invalid: the commands must not trim it.
  for (std::string control : {"pause_task", "resume_task", "cancel_task", "retry_task"}) {
    EXPECT_EQ(call(control, R"({"taskId":" 67e55044-10b1-426f-9247-bb680e5fe0c8"})").body,
              R"({"type":"InvalidInput","message":"Invalid task ID format"})")
        << control;
  }
}

TEST_F(UploadCommands, CreateAnswersTaskInfoInKeyOrder) {
  CommandReply missing = call("create_upload_task", create_request("/nonexistent/a.bin"));
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.body, R"({"type":"File","message":"File not found: /nonexistent/a.bin"})");

  const std::string file = harness.folder.file("five.bin", 5, "hello");
  CommandReply made = call("create_upload_task", create_request(file));
  ASSERT_TRUE(made.ok) << made.body;
  json::Value v = parsed(made);
  // Collects the keys in the order they were written, because the comparison below is on order as
  // well as on names.
  std::vector<std::string> keys;
  for (const auto& m : v.members()) keys.push_back(m.key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "file_path", "remote_path", "file_size", "status", "priority",
                                      "progress", "created_at", "updated_at", "error", "retry_count"}));
  EXPECT_EQ(v.find("file_size")->as_number().u, 5u);
  EXPECT_EQ(v.find("status")->as_string(), "Pending");
  EXPECT_TRUE(v.find("error")->is_null());
  // The fraction is optional, as the creation time is the real clock's and may have none. The
  // offset must be written as +00:00, not Z.
  EXPECT_TRUE(std::regex_match(v.find("created_at")->as_string(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00)")));

  // The same task comes back through "get_task" and the lists.
  const std::string id = v.find("id")->as_string();
  CommandReply got = call("get_task", R"({"taskId":")" + id + R"("})");
  ASSERT_TRUE(got.ok) << got.body;
  EXPECT_EQ(parsed(got).find("id")->as_string(), id);
  EXPECT_EQ(parsed(call("get_all_tasks")).items().size(), 1u);
  // The unreadable id is skipped without an error, so two ids give one item.
  EXPECT_EQ(parsed(call("get_tasks_batch", R"({"taskIds":["abc",")" + id + R"("]})")).items().size(), 1u);
}

TEST_F(UploadCommands, BatchCreateListsFailuresAndRefusesAnUnreadableRequest) {
  const std::string a = harness.folder.file("a.bin", 3);
  const std::string b = harness.folder.file("b.bin", 4);
  const std::string body =
      R"({"request":{"files":[{"file_path":)" + json::quote(a) +
      R"(,"remote_path":"r/a"},{"file_path":"/nope","remote_path":"r/n"},{"file_path":)" + json::quote(b) +
      R"(,"remote_path":"r/b"}],"oss_config":{"provider":"Aliyun"}}})";
  // The missing file in the middle must not stop the batch: three entries give two created tasks
  // and one failure.
  CommandReply r = call("create_batch_upload_tasks", body);
  ASSERT_TRUE(r.ok) << r.body;
  json::Value v = parsed(r);
  EXPECT_EQ(v.find("total_tasks")->as_number().u, 3u);
  EXPECT_EQ(v.find("successful_tasks")->items().size(), 2u);
  ASSERT_EQ(v.find("failed_tasks")->items().size(), 1u);
  // A failure is a pair, and its second item is the message.
  EXPECT_EQ(v.find("failed_tasks")->items()[0].items()[1].as_string(), "File not found: /nope");

  // Here the request itself is unreadable, so it is refused as a whole even though its one file
  // exists.
  CommandReply empty_config =
      call("create_batch_upload_tasks", R"({"request":{"files":[{"file_path":)" + json::quote(a) +
                                            R"(,"remote_path":"r/a"}],"oss_config":{}}})");
  EXPECT_FALSE(empty_config.ok);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the rest of the message free.
  EXPECT_EQ(empty_config.body.rfind("\"invalid args `request` for command `create_batch_upload_tasks`: ", 0),
            0u)
      << empty_config.body;
  // Still the two tasks of the first batch: the refused request created none.
  EXPECT_EQ(parsed(call("get_all_tasks")).items().size(), 2u);
}

TEST_F(UploadCommands, ALargeBatchKeepsEntryOrderAcrossItsStoreWrites) {
  // More entries than one store write takes, with missing files on both sides of the boundary.
  const std::string a = harness.folder.file("a.bin", 3);
  constexpr int kEntries = 10'003;
  const std::set<int> missing = {2, 9'999, 10'001};
  std::string files;
  for (int i = 0; i < kEntries; ++i) {
    // All present entries share one file, which spares creating ten thousand; the remote path
    // carries the entry number and tells the tasks apart.
    const std::string path = missing.contains(i) ? "/nope/" + std::to_string(i) : a;
    files += std::string(i > 0 ? "," : "") + R"({"file_path":)" + json::quote(path) +
             R"(,"remote_path":"r/)" + std::to_string(i) + R"("})";
  }
  CommandReply r = call("create_batch_upload_tasks",
                        R"({"request":{"files":[)" + files + R"(],"oss_config":{"provider":"AwsS3"}}})");
  ASSERT_TRUE(r.ok) << r.body.substr(0, 300);
  json::Value v = parsed(r);
  EXPECT_EQ(v.find("total_tasks")->as_number().u, static_cast<std::uint64_t>(kEntries));
  const auto& failed = v.find("failed_tasks")->items();
  ASSERT_EQ(failed.size(), missing.size());
  std::size_t k = 0;
  // The set iterates in ascending order, so this also checks that failures are listed in the order
  // of the entries.
  for (int i : missing)
    EXPECT_EQ(failed[k++].items()[1].as_string(), "File not found: /nope/" + std::to_string(i));
  const auto& ok = v.find("successful_tasks")->items();
  // 10003 entries less 3 missing leave 10000 ids. An index falls behind its entry by the number of
  // missing entries before it: entry 3 is at index 2, entry 10000 at 9998 and entry 10002 at 9999.
  ASSERT_EQ(ok.size(), kEntries - missing.size());
  // Successful ids follow the entries: index j of the list is the j-th entry with a file.
  for (const auto& [j, entry] : std::vector<std::pair<std::size_t, int>>{
           {0, 0}, {2, 3}, {9'997, 9'998}, {9'998, 10'000}, {9'999, 10'002}}) {
    CommandReply got = call("get_task", R"({"taskId":")" + ok[j].as_string() + R"("})");
    ASSERT_TRUE(got.ok) << got.body;
    EXPECT_EQ(parsed(got).find("remote_path")->as_string(), "r/" + std::to_string(entry)) << j;
  }
}

TEST_F(UploadCommands, StatusArgumentsAndStatistics) {
  EXPECT_EQ(
      call("get_task_status_statistics").body,
      R"({"total":0,"pending":0,"queued":0,"uploading":0,"paused":0,"completed":0,"failed":0,"cancelled":0})");
  // The ordinary list reads the status as an argument type and refuses a wrong letter case; the
  // fast list below takes the same text and merely finds nothing.
  CommandReply wrong_case = call("get_tasks_by_status", R"({"status":"uploading"})");
  EXPECT_FALSE(wrong_case.ok);
  EXPECT_EQ(wrong_case.body.rfind("\"invalid args `status` for command `get_tasks_by_status`: ", 0), 0u)
      << wrong_case.body;
  CommandReply fast = call("get_tasks_by_status_fast", R"({"status":"uploading"})");
  EXPECT_TRUE(fast.ok);
  EXPECT_EQ(fast.body, "[]");

  harness.create(harness.folder.file("s.bin", 1), 1);
  EXPECT_EQ(parsed(call("get_task_status_statistics")).find("pending")->as_number().u, 1u);
  EXPECT_EQ(parsed(call("get_tasks_by_status", R"({"status":"Pending"})")).items().size(), 1u);
  EXPECT_EQ(parsed(call("get_task_ids_by_status_fast", R"({"status":"Pending"})")).items().size(), 1u);
  // A valid id of no task answers null here, whereas get_task reports TaskNotFound.
  EXPECT_EQ(call("get_task_status_fast", R"({"taskId":"67e55044-10b1-426f-9247-bb680e5fe0c8"})").body,
            "null");
  EXPECT_EQ(
      call("get_task_status_fast", R"({"taskId":"x"})").body,
      R"({"type":"InvalidInput","message":"Invalid task ID: invalid length: expected 32, 36, 38 or 45 characters, found 1"})");
}

// Negative, fractional and quoted numbers are refused while the arguments are read, before any
// cleanup. A missing value and an explicit null are treated alike.
TEST_F(UploadCommands, CleanupKeepRecentIsAnOptionalUnsignedInteger) {
  for (std::string bad : {"-1", "1.5", "\"5\""}) {
    CommandReply r = call("cleanup_completed_tasks", R"({"keepRecent":)" + bad + "}");
    EXPECT_FALSE(r.ok) << bad;
    EXPECT_EQ(r.body.rfind("\"invalid args `keepRecent` for command `cleanup_completed_tasks`: ", 0), 0u)
        << r.body;
  }
  for (std::string absent : {"{}", R"({"keepRecent":null})"}) {
    CommandReply r = call("cleanup_completed_tasks", absent);
    EXPECT_TRUE(r.ok) << r.body;
    // The store holds no tasks, so the count of removed ones is zero.
    EXPECT_EQ(r.body, "0");
  }
}

TEST_F(UploadCommands, BatchControlRecordsBadIdsAndDeletes) {
  const auto id = harness.create(harness.folder.file("d.bin", 2), 2).to_string();
  // The bad id comes first to show that it is recorded as a failure and the id after it is still
  // handled.
  CommandReply paused = call("batch_pause_tasks", R"({"taskIds":["abc",")" + id + R"("]})");
  json::Value p = parsed(paused);
  EXPECT_EQ(p.find("total_tasks")->as_number().u, 2u);
  EXPECT_EQ(p.find("successful_tasks")->items()[0].as_string(), id);
  EXPECT_EQ(p.find("failed_tasks")->items()[0].items()[1].as_string(), "Invalid task ID format");
  // Duplicates and ids of no task count as paused, in the order sent.
  const std::string unknown = support::Uuid::new_v4().to_string();
  // The task is already paused and its id is sent twice, yet three ids give three successes: the
  // list is neither reduced to distinct ids nor checked for existing tasks.
  json::Value again = parsed(
      call("batch_pause_tasks", R"({"taskIds":[")" + id + R"(",")" + unknown + R"(",")" + id + R"("]})"));
  EXPECT_EQ(again.find("total_tasks")->as_number().u, 3u);
  ASSERT_EQ(again.find("successful_tasks")->items().size(), 3u);
  EXPECT_EQ(again.find("successful_tasks")->items()[1].as_string(), unknown);
  EXPECT_EQ(again.find("successful_tasks")->items()[2].as_string(), id);
  EXPECT_TRUE(again.find("failed_tasks")->items().empty());

  CommandReply deleted = call("delete_upload_task", R"({"taskIds":[")" + id + R"("]})");
  EXPECT_EQ(parsed(deleted).find("successful_tasks")->items().size(), 1u);
  // Read back through other commands, because the delete reply alone would not show that the
  // record and its status row are gone.
  EXPECT_EQ(call("get_all_tasks").body, "[]");
  EXPECT_EQ(
      call("get_task_status_statistics").body,
      R"({"total":0,"pending":0,"queued":0,"uploading":0,"paused":0,"completed":0,"failed":0,"cancelled":0})");
}

// `count` ids: `first`, then ids that are no UUID (cheap to handle: no manager call).
std::string id_list(const std::string& first, std::size_t count) {
  // The first id is written outside the loop, so the loop starts at 1: a count of 3 gives the
  // first id and two "x". A count of 0 would still give one id.
  std::string list = R"({"taskIds":[")" + first + "\"";
  for (std::size_t i = 1; i < count; ++i) list += R"(,"x")";
  return list + "]}";
}

TEST_F(UploadCommands, ABatchOfMoreIdsThanTheLimitIsRefusedAndNothingIsDone) {
  const auto id = harness.create(harness.folder.file("l.bin", 2), 2).to_string();
  // The real id stands first, so a command that worked through the list before checking its length
  // would already have changed the task.
  const std::string over = id_list(id, kMaxBatchTaskIds + 1);
  for (std::string name :
       {"batch_pause_tasks", "batch_resume_tasks", "batch_cancel_tasks", "delete_upload_task"}) {
    CommandReply r = call(name, over);
    EXPECT_FALSE(r.ok) << name;
    // The raw string needs its own delimiter j, because the message has a closing parenthesis
    // directly followed by a quote, which would end a plain raw string.
    EXPECT_EQ(r.body, R"j({"type":"InvalidInput","message":"Too many task IDs: 100001 (at most 100000)"})j")
        << name;
  }
  // Only a task reply has an id member, an error object has none, so this shows that the refused
  // delete left the task in place.
  EXPECT_TRUE(parsed(call("get_task", R"({"taskId":")" + id + R"("})")).find("id") != nullptr);
  // At the limit the list is handled.
  CommandReply at = call("delete_upload_task", id_list(id, kMaxBatchTaskIds));
  ASSERT_TRUE(at.ok) << at.body.substr(0, 200);
  json::Value v = parsed(at);
  EXPECT_EQ(v.find("total_tasks")->as_number().u, kMaxBatchTaskIds);
  // The one real id is deleted and the other 99999 entries are not counted as successes, though
  // the call itself succeeds.
  EXPECT_EQ(v.find("successful_tasks")->items().size(), 1u);
  EXPECT_EQ(call("get_all_tasks").body, "[]");
}

TEST_F(UploadCommands, CleanupOfUploadingRowsRemovesTheirRecords) {
  const auto id = harness.create(harness.folder.file("u.bin", 2), 2);
  // Only the status row is changed, so the cleanup has to pick the task by its row; no upload was
  // started.
  ASSERT_TRUE(upload::database::upsert_task_status(harness.pool, id, "Uploading"));
  CommandReply r = call("cleanup_invalid_upload_tasks");
  ASSERT_TRUE(r.ok) << r.body;
  json::Value v = parsed(r);
  EXPECT_EQ(v.find("successful_tasks")->items().size(), 1u);
  EXPECT_EQ(v.find("failed_tasks")->items().size(), 0u);
  // Both records must go: this checks the status row, and the list below checks the task.
  EXPECT_FALSE(harness.stored_status(id).has_value());
  EXPECT_EQ(call("get_all_tasks").body, "[]");
}

TEST_F(UploadCommands, GetTaskShowsAValidCheckpointAsPausedAndDropsAnInvalidOne) {
  const std::string file = harness.folder.file("c.bin", 8, "abcdefgh");
  const auto id = harness.create(file, 8);
  // The checkpoint is saved while the file still has the 8 bytes the task was created with, so the
  // first read finds it valid.
  ASSERT_TRUE(harness.manager->save_checkpoint(id, std::string("upload-1")));
  const std::string args = R"({"taskId":")" + id.to_string() + R"("})";
  json::Value valid = parsed(call("get_task", args));
  // Paused is derived from the checkpoint: once that is dropped, the same task shows Pending
  // again.
  EXPECT_EQ(valid.find("status")->as_string(), "Paused");

  // The file changed size: the checkpoint no longer fits and is removed; the stored status shows.
  harness.folder.file("c.bin", 9, "abcdefghi");
  json::Value invalid = parsed(call("get_task", args));
  EXPECT_EQ(invalid.find("status")->as_string(), "Pending");
  // The load must succeed and find nothing, which separates a removed checkpoint from a failed
  // read. The get_task call above is what removed it.
  auto left = harness.manager->load_checkpoint(id);
  ASSERT_TRUE(left);
  EXPECT_FALSE(left->has_value());
}

// Many calls in a row all answer; under the address-sanitizer build this also shows that no call leaks.
TEST_F(UploadCommands, TenThousandCallsAllAnswer) {
  int answered = 0;
  for (int i = 0; i < 10000; ++i) {
    // Alternates a successful call with one that is refused for its id, so both reply paths are
    // repeated. The status command is handed the same taskId argument.
    CommandReply r = call(i % 2 == 0 ? "get_system_status" : "get_task", R"({"taskId":"abc"})");
    // Counts replies with a body, and an error counts as an answer too.
    answered += r.body.empty() ? 0 : 1;
  }
  EXPECT_EQ(answered, 10000);
  EXPECT_EQ(parsed(call("get_system_status")).find("activeTasks")->as_number().u, 0u);
}

}  // namespace
}  // namespace tessora::commands
