// Test harness for the upload manager and the scheduler: a fresh "tasks.db" in a temporary folder (real
// SQLite, migrated like the shell does), the worker and blocking pools, an interface sink that accepts
// everything, a recorder of the manager's bus, a fast dispatch tick and scripted transfers.
#pragma once

#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.hpp"
#include "support/clock.hpp"
#include "upload/manager/manager.hpp"
#include "upload/store/database/migrations.hpp"
#include "upload/store/database/task_operations.hpp"

namespace tessora::test {

using namespace tessora::upload;

// Polls `done` every 2 ms for at most `limit`; true when it held.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

// Memory-backed when the machine has it: the stress tests write the database thousands of times.
inline std::filesystem::path fast_temp_base() {
  std::error_code ec;
  return std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                       : std::filesystem::temp_directory_path();
}

class TempFolder {
 public:
  TempFolder() : dir_("tessora-upload-", fast_temp_base()) {}
  const std::filesystem::path& path() const { return dir_.path(); }
  // A file of `size` bytes (sparse beyond the written text).
  std::string file(const std::string& name, std::uint64_t size, const std::string& text = "") const {
    const auto p = dir_.path() / name;
    {
      std::ofstream out(p, std::ios::binary | std::ios::trunc);
      out << text;
    }
    std::filesystem::resize_file(p, size);
    return p.string();
  }

 private:
  TempDir dir_;
};

inline database::TaskDbPool open_task_db(const std::filesystem::path& file) {
  auto migrated = database::apply_migrations(file.string(), database::task_database_migrations());
  EXPECT_TRUE(migrated) << (migrated ? "" : migrated.error().display());
  auto pool = database::connect_task_database(file.string());
  EXPECT_TRUE(pool) << (pool ? "" : pool.error().display());
  return *pool;
}

class AcceptingSink final : public EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view, const std::string&) override { return {}; }
};

// Waits 1 ms per dispatch tick instead of 100 ms, so tests and the race stress run many ticks.
class FastTick final : public support::Sleeper {
 public:
  bool sleep_for(std::chrono::nanoseconds, std::stop_token stop) override {
    if (stop.stop_requested()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return !stop.stop_requested();
  }
};

// Every event on a bus, in emission order.
class BusRecorder {
 public:
  EventHandler handler() {
    return [this](const UploadEventEnvelope& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e.event);
    };
  }
  std::vector<UploadEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The queries below look at the events in place: the tests poll them every few milliseconds from many
  // threads, and a copy of every event per poll made them the busiest code of the race tests.
  std::vector<UploadEvent> of(const Uuid& id) const {
    std::lock_guard lock(mutex_);
    std::vector<UploadEvent> out;
    for (const UploadEvent& e : events_)
      if (e.task_id() == id) out.push_back(e);
    return out;
  }
  std::vector<EventKind> kinds_of(const Uuid& id) const {
    std::lock_guard lock(mutex_);
    std::vector<EventKind> out;
    for (const UploadEvent& e : events_)
      if (e.task_id() == id) out.push_back(e.kind());
    return out;
  }
  bool has(const Uuid& id, EventKind kind) const { return count(id, kind) > 0; }
  std::size_t count(const Uuid& id, EventKind kind) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const UploadEvent& e : events_) n += e.kind() == kind && e.task_id() == id ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<UploadEvent> events_;
};

// A transfer whose behaviour each test scripts. Counts runs in flight and the most seen at once.
class ScriptedTransfer final : public TaskTransfer {
 public:
  using Script =
      std::function<std::expected<UploadTask, CommandError>(UploadTask, std::shared_ptr<RunContext>)>;

  void set_script(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }

  std::expected<UploadTask, CommandError> upload_task(UploadTask task,
                                                      std::shared_ptr<RunContext> run) override {
    Script script;
    {
      std::lock_guard lock(mutex_);
      script = script_;
      received_.push_back(task);
    }
    const int now = ++in_flight_;
    int seen = max_in_flight_.load();
    while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
    }
    auto result = script ? script(std::move(task), run) : succeed(std::move(task));
    --in_flight_;
    return result;
  }

  // Records the abort; the script decides nothing here.
  void abort_upload(const Uuid& task_id, const std::string& key, const std::string& upload_id) override {
    std::lock_guard lock(mutex_);
    aborted_.push_back({task_id, key, upload_id});
  }
  struct Abort {
    Uuid task_id;
    std::string key;
    std::string upload_id;
    friend bool operator==(const Abort&, const Abort&) = default;
  };
  std::vector<Abort> aborted() const {
    std::lock_guard lock(mutex_);
    return aborted_;
  }
  // Records the delete of an object (upload_id empty).
  void discard_object(const Uuid& task_id, const std::string& key) override {
    std::lock_guard lock(mutex_);
    discarded_.push_back({task_id, key, {}});
  }
  std::vector<Abort> discarded() const {
    std::lock_guard lock(mutex_);
    return discarded_;
  }

  static std::expected<UploadTask, CommandError> succeed(UploadTask task) {
    task.set_status(TaskStatus::Completed);
    return task;
  }

  std::vector<UploadTask> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  int in_flight() const { return in_flight_; }
  int max_in_flight() const { return max_in_flight_; }

 private:
  mutable std::mutex mutex_;
  Script script_;
  std::vector<UploadTask> received_;
  std::vector<Abort> aborted_;
  std::vector<Abort> discarded_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
};

// A gate the scripted runs wait at until the test opens it (or their run is stopped).
class Gate {
 public:
  // Waits for open() or a stop; true when opened.
  bool wait(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    return cv_.wait(lock, stop, [&] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  bool open_ = false;
};

// A manager on a fresh database with its pools; stops everything in order at the end.
class ManagerHarness {
 public:
  // `tick_sleeper` and `tick_clock`, when given, drive the dispatch tick instead (and outlive the harness).
  explicit ManagerHarness(UploadConfig config = {}, bool fast_tick = true,
                          const std::filesystem::path* db_file = nullptr,
                          support::Sleeper* tick_sleeper = nullptr, support::Clock* tick_clock = nullptr)
      : transfer(std::make_shared<ScriptedTransfer>()) {
    pool = open_task_db(db_file != nullptr ? *db_file : folder.path() / "tasks.db");
    UploadRuntime runtime{std::make_shared<AcceptingSink>(),
                          workers.get_executor(),
                          blocking.get_executor(),
                          transfer,
                          tick_sleeper != nullptr ? tick_sleeper : (fast_tick ? &tick : nullptr),
                          tick_clock};
    auto made = UploadManager::create(config, pool, runtime);
    EXPECT_TRUE(made) << (made ? "" : made.error().display());
    manager.emplace(std::move(*made));
    manager->event_bus()->subscribe(recorder.handler());
  }
  ~ManagerHarness() { shutdown(); }

  void shutdown() {
    if (done_) return;
    done_ = true;
    manager->stop();
    workers.stop();
    blocking.stop();
    workers.join();
    blocking.join();
  }

  void start() { ASSERT_TRUE(manager->start()); }

  // Creates a task for `file` (which need not exist) of `size` bytes.
  Uuid create(const std::string& file, std::uint64_t size, TaskPriority priority = TaskPriority::Normal,
              std::optional<Metadata> metadata = std::nullopt) {
    auto id = manager->create_task(file, "sync/" + std::filesystem::path(file).filename().string(), size,
                                   priority, std::move(metadata));
    EXPECT_TRUE(id) << (id ? "" : id.error().display());
    return id ? *id : Uuid{};
  }

  std::optional<TaskStatus> scheduler_status(const Uuid& id) {
    auto reply = std::make_shared<std::promise<std::optional<TaskStatus>>>();
    auto answer = reply->get_future();
    if (!manager->scheduler().send(command::GetStatus{id, reply})) return std::nullopt;
    return answer.get();
  }

  std::optional<std::string> stored_status(const Uuid& id) {
    auto row = database::get_task_status(pool, id);
    return row ? *row : std::nullopt;
  }

  bool wait_stored(const Uuid& id, std::string_view status) {
    return wait_until([&] { return stored_status(id) == std::optional<std::string>(std::string(status)); });
  }

  TempFolder folder;
  database::TaskDbPool pool = database::TaskDbPool::create("", {});
  asio::thread_pool workers{4};
  asio::thread_pool blocking{24};
  FastTick tick;
  std::shared_ptr<ScriptedTransfer> transfer;
  BusRecorder recorder;
  std::optional<UploadManager> manager;

 private:
  bool done_ = false;
};

}  // namespace tessora::test
