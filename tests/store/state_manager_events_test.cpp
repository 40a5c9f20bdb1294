/*
 * Feeds upload events to a StateManager and checks what it stores in the snapshot and the status
 * row, what it logs and which envelopes it publishes again. Events go in by three routes: one at a
 * time through handle(), as a list through handle_events(), or through the handler from
 * spawn_state_manager_handler(), which queues work on an executor so that nothing happens until
 * io.run(). Output is read from the database and from the events() channel, which
 * published_kinds() empties. Stored time stamps follow a manual clock, so they can be compared
 * exactly.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <algorithm>
#include <cmath>
#include <map>

#include "store/store_fixture.hpp"
#include "support/log.hpp"
#include "upload/store/database/sqlite_json.hpp"
#include "upload/store/database/task_operations.hpp"
#include "upload/store/state_manager.hpp"

namespace tessora::upload {
namespace {

namespace db = database;
using test::TempDatabase;

// Gives each test a manager over a fresh database with one queued task of 30 bytes in three parts
// of 10.
class StateEventTest : public testing::Test {
 protected:
  void SetUp() override {
    pool_ = database_.open(true, &clock_);
    // emplace() destroys an earlier manager and builds a new one. A test that calls SetUp() again
    // therefore starts with an empty progress cache and, since make_snapshot() gives a new id,
    // with another task.
    manager_.emplace(pool_);
    task_ = test::make_snapshot(TaskStatus::Queued, 30, 10);
    test::store(pool_, task_);
    id_ = task_.task.id;
  }
  void handle(UploadEvent e) { manager_->handle_event(new_event_envelope(std::move(e))); }
  std::string field(const std::string& path) {
    return database_.cli("SELECT json_extract(value, '" + path +
                         "') FROM kv WHERE key = 'upload:" + id_.to_string() + "';");
  }
  // EXPECT_TRUE does not leave the function, so the fallbacks keep a failed read from throwing and
  // let the test report its remaining checks.
  TaskSnapshot stored() {
    auto text = db::get_task_snapshot(pool_, id_).value();
    EXPECT_TRUE(text.has_value());
    auto s = TaskSnapshot::parse(text.value_or(""));
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text());
    return s.value_or(TaskSnapshot{});
  }
  // Takes the waiting envelopes off the channel and returns their kinds in order. A call that
  // ignores the result serves to discard what earlier steps published.
  std::vector<EventKind> published_kinds() {
    std::vector<EventKind> kinds;
    while (auto e = manager_->events().try_recv()) kinds.push_back(e->event.kind());
    return kinds;
  }
  // The percentage is passed in and not worked out from the bytes, so a test can combine 10 of 30
  // bytes with 5.01 or with NaN.
  static UploadProgress progress(double percentage, std::uint64_t uploaded = 10) {
    UploadProgress p;
    p.uploaded_bytes = uploaded;
    p.total_bytes = 30;
    p.speed = 300;
    p.percentage = percentage;
    p.completed_chunks = 1;
    p.total_chunks = 3;
    return p;
  }

  // Destruction runs from the bottom up: the manager goes first, then the pool, then the clock and
  // the database that the pool uses.
  TempDatabase database_;
  test::ManualClock clock_;
  db::TaskDbPool pool_ = db::TaskDbPool::create("", {});
  std::optional<StateManager> manager_;
  TaskSnapshot task_;
  Uuid id_;
};

TEST_F(StateEventTest, FirstProgressComparesWithTheStoredPercentageStrictlyAboveFivePoints) {
  // The stored percentage is 0, so 5.0 is a change of exactly five points and does not count as
  // significant, while 5.01 does.
  for (const auto& [percentage, significant] :
       std::vector<std::pair<double, bool>>{{5.0, false}, {5.01, true}}) {
    // Without a fresh manager the second round would find the 5.0 cached by the first and compare
    // with that instead of the stored value.
    SetUp();
    log::CaptureSink logs;
    clock_.advance(std::chrono::seconds(1));
    handle(event::ProgressUpdated{id_, progress(percentage)});
    EXPECT_TRUE(
        logs.contains("No cached progress found for task " + id_.to_string() + ", will use database value"));
    // Comparing contains() with the flag checks both directions: the message must appear for 5.01
    // and must be absent for 5.0.
    EXPECT_EQ(logs.contains("Significant progress change for task " + id_.to_string() +
                            fmt::format(": 0.00% -> {:.2f}%", percentage)),
              significant)
        << percentage;
    EXPECT_TRUE(logs.contains(fmt::format("Updated progress cache for task {}: {:.2f}% (10 bytes, 1 chunks)",
                                          id_.to_string(), percentage)));
  }
  // id_ now names the task of the second round, hence the 5.01. The 5.0 round is checked by its
  // log lines alone.
  const auto s = stored();
  EXPECT_EQ(s.progress.percentage, 5.01);
  EXPECT_EQ(s.progress.uploaded_bytes, 10u);
  EXPECT_EQ(s.progress.speed, 300u);
  EXPECT_EQ(s.progress.total_chunks, 3u);
  EXPECT_EQ(s.task.updated_at, clock_.now());
  EXPECT_EQ(field("$.task.updated_at"), support::format_rfc3339_offset(clock_.now()) + "\n");
  EXPECT_EQ(manager_->get_system_status().total_upload_speed, 0u);  // the row still reads Queued
}

TEST_F(StateEventTest, LaterProgressUsesTheCachedValueAndNeverStoresANonFinitePercentage) {
  handle(event::ProgressUpdated{id_, progress(12.5)});
  log::CaptureSink logs;
  // JSON has no NaN, and writing one would make the snapshot unreadable. The event still counts:
  // the byte count moves from 10 to 20 while the percentage keeps the last finite value, 12.5.
  handle(event::ProgressUpdated{id_, progress(std::nan(""), 20)});
  EXPECT_TRUE(logs.contains("Using cached progress for task " + id_.to_string() +
                            ": 12.50% (10 bytes, 1 chunks) - avoiding database staleness"));
  const auto s = stored();  // still readable
  EXPECT_EQ(s.progress.percentage, 12.5);
  EXPECT_EQ(s.progress.uploaded_bytes, 20u);
  EXPECT_EQ(field("$.progress.percentage"), "12.5\n");
}

TEST_F(StateEventTest, ProgressForARemovedSnapshotStillCachesAndRefreshes) {
  // With the snapshot gone the database write must fail. The test shows that this failure is
  // logged and does not stop the later steps.
  ASSERT_TRUE(db::delete_task_snapshot(pool_, id_).has_value());
  published_kinds();
  log::CaptureSink logs;
  handle(event::ProgressUpdated{id_, progress(40)});
  EXPECT_TRUE(logs.contains("Failed to update progress for task " + id_.to_string() +
                            ": Database error: Task " + id_.to_string() + " not found or has invalid JSON"));
  // The status refresh is published before the event that caused it when an event is handled
  // directly.
  EXPECT_EQ(published_kinds(),
            (std::vector<EventKind>{EventKind::SystemStatusUpdated, EventKind::ProgressUpdated}));
}

TEST_F(StateEventTest, StatusEventsWriteSnapshotAndRowWithTheirMessagesOnFailure) {
  // One status event changes three views that must agree: the snapshot, the active task count and
  // the task_status row.
  handle(event::TaskStatusChanged{id_, TaskStatus::Queued, TaskStatus::Uploading});
  EXPECT_EQ(stored().task.status, TaskStatus::Uploading);
  EXPECT_EQ(manager_->get_system_status().active_tasks, 1u);

  EXPECT_EQ(db::get_task_status(pool_, id_).value(), std::optional<std::string>("Uploading"));

  // A task without a snapshot gets no status row.
  struct Case {
    UploadEvent event;
    std::string warning;
  };
  const Uuid orphan = Uuid::new_v4();
  const std::vector<Case> cases = {
      {event::TaskCompleted{orphan, "https://x/y", 5}, "Failed to update task status for "},
      {event::RetryTaskFailed{orphan, "f1", "boom", 2}, "Failed to update retry task status for "},
      {event::RetryTaskCompleted{orphan, "f", 1, "p", "n", "e", "o", "s", "u", 3, 1},
       "Failed to update retry task status for "},
  };
  for (const Case& c : cases) {
    log::CaptureSink logs;
    manager_->handle_event(new_event_envelope(c.event));
    // The warning tells which path handled the event: a normal completion has its own wording, and
    // both retry outcomes share another.
    EXPECT_TRUE(logs.contains(c.warning + orphan.to_string() + ": Database error: Task ")) << c.warning;
    EXPECT_FALSE(logs.contains("Failed to sync")) << c.warning;
    // The snapshot is the condition for the row. If the row were written regardless, an unknown id
    // would turn up in the statistics as a task with no data behind it.
    EXPECT_EQ(db::get_task_status(pool_, orphan).value(), std::nullopt) << c.warning;
  }
}

TEST_F(StateEventTest, LateEventsOfADeletedTaskBringNoRowBack) {
  // The task first gets a status and cached progress, so the late events meet a manager that has
  // already worked with this id and not one that has never seen it.
  handle(event::TaskStatusChanged{id_, TaskStatus::Queued, TaskStatus::Uploading});
  handle(event::ProgressUpdated{id_, progress(33.3)});
  ASSERT_TRUE(manager_->delete_task(id_).has_value());
  // What a cancelled or stopped run can still send after its task was deleted.
  const std::vector<UploadEvent> late = {
      event::TaskStatusChanged{id_, TaskStatus::Uploading, TaskStatus::Cancelled},
      event::TaskCancelled{id_, "User cancelled"},
      event::ChunkUploadCompleted{id_, 1, std::string("etag-1")},
      event::ProgressUpdated{id_, progress(66.6, 20)},
      event::MultipartUploadInitiated{id_, "upload-1"},
      event::TaskCompleted{id_, "sync/x", 5},
      event::TaskFailed{id_, "Upload error: boom", 0},
      event::RetryTaskFailed{id_, "f1", "boom", 1},
      event::RetryTaskCompleted{id_, "f", 1, "p", "n", "e", "o", "s", "u", 3, 1},
  };
  for (const UploadEvent& e : late) {
    handle(e);
    // The counts cover whole tables, which works because the fixture stored just this one task.
    // Checking after each event lets the failure message name the kind that brought a row back.
    EXPECT_EQ(database_.cli("SELECT count(*) FROM kv WHERE key LIKE 'upload:%';"
                            "SELECT count(*) FROM task_status;"),
              "0\n0\n")
        << name(e.kind());
  }
  // at() throws for a missing key, so this also shows that a status without tasks is listed with a
  // count of 0.
  EXPECT_EQ(manager_->get_task_statistics().at("Cancelled"), 0u);
  EXPECT_EQ(manager_->get_system_status(), SystemStatus{.uptime_seconds = 0});
}

// A list handled together stores what the same events store one at a time, republishes every envelope in
// order, and writes nothing for a task deleted in between.
TEST_F(StateEventTest, EventsHandledTogetherStoreWhatTheyStoreOneAtATime) {
  // Three tasks with equal content play different parts: the twin gets its events one by one, id_
  // gets them in a list, and the third is deleted before its events arrive.
  TaskSnapshot twin_snapshot = task_;
  twin_snapshot.task.id = Uuid::new_v4();
  test::store(pool_, twin_snapshot);
  const Uuid twin = twin_snapshot.task.id;
  TaskSnapshot gone_snapshot = task_;
  gone_snapshot.task.id = Uuid::new_v4();
  test::store(pool_, gone_snapshot);
  const Uuid gone = gone_snapshot.task.id;
  ASSERT_TRUE(manager_->delete_task(gone).has_value());
  (void)published_kinds();
  // Goes through Uploading, Paused, Queued and Paused again, with progress in between. A batch
  // that merged or reordered the writes wrongly would end with different stored text than the
  // twin.
  const auto events_of = [&](const Uuid& id) {
    return std::vector<UploadEvent>{
        event::TaskStatusChanged{id, TaskStatus::Queued, TaskStatus::Uploading},
        event::ProgressUpdated{id, progress(33.3)},
        event::TaskStatusChanged{id, TaskStatus::Uploading, TaskStatus::Paused},
        event::TaskPaused{id},
        event::TaskStatusChanged{id, TaskStatus::Paused, TaskStatus::Queued},
        event::TaskResumed{id},
        event::TaskStatusChanged{id, TaskStatus::Queued, TaskStatus::Paused},
        event::TaskPaused{id},
    };
  };
  for (const UploadEvent& e : events_of(twin)) handle(e);
  (void)published_kinds();

  std::vector<UploadEventEnvelope> together;
  std::vector<EventKind> kinds;
  for (const Uuid& id : {id_, gone}) {
    for (UploadEvent& e : events_of(id)) {
      // The kind has to be read before the event is moved into its envelope on the next line.
      kinds.push_back(e.kind());
      together.push_back(new_event_envelope(std::move(e)));
    }
  }
  manager_->handle_events(together);

  const auto row_of = [&](const Uuid& id) {
    // Joins the snapshot, its updated_at and the status row into one text, with the id replaced so
    // that two tasks can be compared. A task that has neither row gives an empty string.
    std::string text =
        database_.cli("SELECT value, updated_at FROM kv WHERE key = 'upload:" + id.to_string() +
                      "'; SELECT status FROM task_status WHERE task_id = '" + id.to_string() + "';");
    for (std::size_t at = text.find(id.to_string()); at != std::string::npos; at = text.find(id.to_string()))
      text.replace(at, id.to_string().size(), "ID");
    return text;
  };
  // The clock stands still throughout this test, so both routes write the same time stamps and any
  // difference comes from the way the events were handled.
  EXPECT_EQ(row_of(id_), row_of(twin));
  EXPECT_EQ(stored().task.status, TaskStatus::Paused);
  EXPECT_EQ(row_of(gone), "");
  std::vector<EventKind> republished;
  // Status refreshes are left out because their number depends on how events are grouped; what
  // must match is the order of the envelopes. Those of the deleted task are expected too, although
  // they store nothing.
  for (EventKind k : published_kinds())
    if (k != EventKind::SystemStatusUpdated) republished.push_back(k);
  EXPECT_EQ(republished, kinds);
  // The two are id_ and its twin; the deleted task adds nothing.
  EXPECT_EQ(manager_->get_task_statistics().at("Paused"), 2u);
}

TEST_F(StateEventTest, EventsQueuedForTheHandOverShareOneRefreshThatCountsThemAll) {
  std::vector<Uuid> ids;
  for (int i = 0; i < 50; ++i) {
    auto t = test::make_snapshot(TaskStatus::Queued, 30, 10);
    test::store(pool_, t);
    ids.push_back(t.task.id);
  }
  (void)published_kinds();
  asio::io_context io;
  // The handler only queues an envelope. The 150 calls below (50 tasks with three events each) are
  // therefore all waiting when io.run() starts.
  const EventHandler handler = spawn_state_manager_handler(*manager_, io.get_executor());
  // Everything arrives before the strand runs: one hand-over holds it all.
  for (const Uuid& id : ids) {
    handler(new_event_envelope(event::TaskStatusChanged{id, TaskStatus::Queued, TaskStatus::Uploading}));
    handler(new_event_envelope(event::ProgressUpdated{id, progress(50)}));
    handler(new_event_envelope(event::TaskCompleted{id, "oss://b/k", 100}));
  }
  io.run();
  auto kinds = published_kinds();
  // One refresh stands for 150 envelopes. It has to come last, since a refresh published earlier
  // would report counts from before the remaining writes.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), EventKind::SystemStatusUpdated), 1);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), EventKind::TaskCompleted), 50);
  EXPECT_EQ(kinds.back(), EventKind::SystemStatusUpdated);
  EXPECT_EQ(manager_->get_system_status().completed_tasks, 50u);
  // Each of the 50 tasks passed through Uploading within the batch, but the refresh counts the
  // final state. The fixture's own task is still Queued and appears in neither number.
  EXPECT_EQ(manager_->get_system_status().active_tasks, 0u);

  // A later event is counted by a refresh of its own.
  handler(new_event_envelope(event::TaskStatusChanged{id_, TaskStatus::Queued, TaskStatus::Uploading}));
  // run() returned because it ran out of work, which leaves the io_context stopped; without
  // restart() the next run() would return at once and the event would stay unhandled.
  io.restart();
  io.run();
  kinds = published_kinds();
  // Through the handler the refresh follows the event, the reverse of the order seen when an event
  // is handled directly.
  EXPECT_EQ(kinds, (std::vector<EventKind>{EventKind::TaskStatusChanged, EventKind::SystemStatusUpdated}));
  EXPECT_EQ(manager_->get_system_status().active_tasks, 1u);
}

// A status report that follows the handler counts the stored tasks: each envelope reaches it written.
TEST_F(StateEventTest, TheFollowerSeesEachEnvelopeWritten) {
  auto t = test::make_snapshot(TaskStatus::Queued, 30, 10);
  test::store(pool_, t);
  const Uuid id = t.task.id;
  asio::io_context io;
  // Pairs each envelope's kind with the statistics at the moment the follower was called. Reading
  // them after the run would show the final state and hide a call that came too early.
  std::vector<std::pair<EventKind, std::map<std::string, std::uint64_t>>> seen;
  const EventHandler handler =
      spawn_state_manager_handler(*manager_, io.get_executor(), [&](const UploadEventEnvelope& envelope) {
        seen.emplace_back(envelope.event.kind(), manager_->get_task_statistics());
      });
  handler(new_event_envelope(event::TaskStatusChanged{id, TaskStatus::Queued, TaskStatus::Uploading}));
  // Running between the two events keeps them in separate hand-overs, so the first snapshot of the
  // counts sees Uploading and not yet Completed.
  io.run();
  handler(new_event_envelope(event::TaskCompleted{id, "oss://b/k", 100}));
  io.restart();
  io.run();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, EventKind::TaskStatusChanged);
  EXPECT_EQ(seen[0].second.at("Uploading"), 1u);
  EXPECT_EQ(seen[1].first, EventKind::TaskCompleted);
  EXPECT_EQ(seen[1].second.at("Uploading"), 0u);
  EXPECT_EQ(seen[1].second.at("Completed"), 1u);
}

TEST_F(StateEventTest, TaskFailedStoresAReadableErrorObject) {
  struct Case {
    std::string text;
    CommandError stored;
  };
  // The first text starts with a known prefix, which is removed and chooses the Network variant.
  // The second has none and is kept whole as an Upload error; its quotes check that the text is
  // escaped when it goes into the JSON.
  const std::vector<Case> cases = {
      {"Network error: connection reset", CommandError::network("connection reset")},
      {"disk vanished \"quoted\"", CommandError::upload("disk vanished \"quoted\"")},
  };
  // Both rounds use the same task, so the second also shows that a new failure replaces the error
  // stored by the first.
  for (const Case& c : cases) {
    handle(event::TaskFailed{id_, c.text, 1});
    const auto s = stored();
    EXPECT_EQ(s.task.status, TaskStatus::Failed);
    EXPECT_EQ(s.task.error, std::optional<CommandError>(c.stored));
    EXPECT_TRUE(s.task.completed_at.has_value());
    EXPECT_EQ(db::get_task_status(pool_, id_).value(), std::optional<std::string>("Failed"));
  }
  // Reads the raw JSON and not the parsed snapshot, to pin the stored type name of the error from
  // the last round.
  EXPECT_EQ(database_.cli("SELECT json_extract(value, '$.task.error.type') FROM kv;"), "Upload\n");
}

// A retried task that completes keeps no error of the attempt that failed, whichever event says so.
TEST_F(StateEventTest, ACompletionAfterAFailureClearsTheStoredError) {
  event::RetryTaskCompleted retried{id_};
  retried.retry_count = 1;
  // Each of the two completion events gets a full cycle of its own: fail, go back to Queued,
  // complete. In the second round the task is already Completed when it fails again.
  for (UploadEvent done : {UploadEvent(retried), UploadEvent(event::TaskCompleted{id_, "sync/x", 5})}) {
    handle(event::TaskFailed{id_, "Network error: connection reset", 0});
    // Without this check the test could pass for a task that had no error to clear.
    ASSERT_TRUE(stored().task.error.has_value());
    handle(event::TaskStatusChanged{id_, TaskStatus::Failed, TaskStatus::Queued});
    handle(std::move(done));
    const auto s = stored();
    EXPECT_EQ(s.task.status, TaskStatus::Completed);
    EXPECT_EQ(s.task.error, std::nullopt);
  }
}

TEST_F(StateEventTest, PartCompletionStoresStatusAndEscapedTagOnly) {
  log::CaptureSink logs;
  handle(event::ChunkUploadCompleted{id_, 1, std::optional<std::string>("\"e1\"")});
  // A part that finishes without a tag is stored with an empty string, as the check on chunks[2]
  // shows, and the log still says None.
  handle(event::ChunkUploadCompleted{id_, 2, std::nullopt});
  const auto s = stored();
  EXPECT_EQ(s.task.chunks[1].status, ChunkStatus::Completed);
  EXPECT_EQ(s.task.chunks[1].etag, std::optional<std::string>("\"e1\""));
  EXPECT_EQ(s.task.chunks[2].etag, std::optional<std::string>(""));
  EXPECT_EQ(s.task.chunks[0].status, ChunkStatus::Pending);
  // Completing a part leaves the progress figures alone; they change through progress events.
  EXPECT_EQ(s.progress, task_.progress);
  EXPECT_TRUE(logs.contains("Updated chunk 1 status for task " + id_.to_string() +
                            ": completed with etag Some(\"\\\"e1\\\"\")"));
  EXPECT_TRUE(
      logs.contains("Updated chunk 2 status for task " + id_.to_string() + ": completed with etag None"));
  // No SystemStatusUpdated is among them, so finishing a part does not trigger a refresh of the
  // task counts.
  EXPECT_EQ(published_kinds(),
            (std::vector<EventKind>{EventKind::ChunkUploadCompleted, EventKind::ChunkUploadCompleted}));

  // A part outside the plan is refused and the run ends unpublished.
  logs.clear();
  // The plan has parts 0 to 2, so 3 is the first index outside it. Unlike a progress event, whose
  // failed write is still followed by its publication, this event is dropped after the failure.
  handle(event::ChunkUploadCompleted{id_, 3, std::nullopt});
  EXPECT_TRUE(logs.contains("Failed to update chunk 3 for task " + id_.to_string() +
                            ": Database error: Chunk 3 not found"));
  EXPECT_EQ(stored().task.chunks.size(), 3u);
  EXPECT_TRUE(published_kinds().empty());
}

TEST_F(StateEventTest, UploadIdWritesOnlyItsFieldsAndEventsWithoutEffectOnlyRepublish) {
  clock_.advance(std::chrono::seconds(3));
  const std::string row_before = database_.cli("SELECT * FROM task_status;");
  // The quotes in the id check that it is escaped when it is written as a JSON value.
  handle(event::MultipartUploadInitiated{id_, "upload-\"7\""});
  const auto s = stored();
  EXPECT_EQ(s.task.upload_id, std::optional<std::string>("upload-\"7\""));
  // Both stamps move to the advanced clock although the status stays Queued and the status row is
  // not touched.
  EXPECT_EQ(s.task.updated_at, clock_.now());
  EXPECT_EQ(s.last_updated, clock_.now());
  EXPECT_EQ(s.task.status, TaskStatus::Queued);
  EXPECT_EQ(database_.cli("SELECT * FROM task_status;"), row_before);
  EXPECT_EQ(published_kinds(), std::vector<EventKind>{EventKind::MultipartUploadInitiated});

  const std::string value_before = database_.cli("SELECT value, updated_at FROM kv;");
  // TaskPaused does not change the stored status; that is the work of the TaskStatusChanged event.
  // Like TaskCreated, it is passed on to listeners and leaves the snapshot as it was.
  handle(event::TaskPaused{id_});
  handle(event::TaskCreated{id_, "/a", "b", 1});
  EXPECT_EQ(database_.cli("SELECT value, updated_at FROM kv;"), value_before);
  EXPECT_EQ(published_kinds(), (std::vector<EventKind>{EventKind::TaskPaused, EventKind::TaskCreated}));
}

// The display text is the input here, so the prefix is the one clue to the variant. A known prefix
// with nothing after it gives that variant with an empty message, while an unknown or empty text
// becomes an Upload error.
TEST(StoredTaskErrorTest, RecoversTheVariantFromItsDisplayPrefix) {
  EXPECT_EQ(stored_task_error("IO error: gone"), CommandError::io("gone"));
  EXPECT_EQ(stored_task_error("STS token expired: "), CommandError::sts_token_expired(""));
  EXPECT_EQ(stored_task_error("plain"), CommandError::upload("plain"));
  EXPECT_EQ(stored_task_error(""), CommandError::upload(""));
}

}  // namespace
}  // namespace tessora::upload
