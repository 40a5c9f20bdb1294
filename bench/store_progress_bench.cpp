// Cost of one progress event end to end (cached-progress lookup, the six-field patch with its last_updated
// stamp, the statistics refresh) on a store holding 10,000 tasks. Target: below 2 ms per event.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>

#include "support/log.hpp"
#include "upload/store/database/core.hpp"
#include "upload/store/database/migrations.hpp"
#include "upload/store/database/task_operations.hpp"
#include "upload/store/state_manager.hpp"

namespace {

using namespace tessora;
using upload::TaskStatus;

constexpr int kTasks = 10'000;
// These tasks take the progress events in turn; the rest of the store is there for its size.
constexpr int kUploading = 4;

// Log records are formatted but dropped, as with a filter that keeps DEBUG off the console.
class NullSink final : public log::Sink {
 public:
  void write(const log::Record&) override {}
};

// A migrated "tasks.db" in a fresh temporary folder, removed at the end.
class BenchDatabase {
 public:
  BenchDatabase() {
    // mkdtemp edits this string in place, so afterwards it holds the real folder name.
    std::string pattern = (std::filesystem::temp_directory_path() / "tessora-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    const std::string path = (dir_ / "tasks.db").string();
    if (!upload::database::apply_migrations(path, upload::database::task_database_migrations())) std::abort();
    // Connects only after the migrations have succeeded, so the pool starts on a complete schema.
    pool_.emplace(upload::database::connect_task_database(path).value());
  }
  ~BenchDatabase() {
    // Closes the pool before the folder is deleted, so no connection still has the database file
    // open.
    pool_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const upload::database::TaskDbPool& pool() const { return *pool_; }

 private:
  std::filesystem::path dir_;
  std::optional<upload::database::TaskDbPool> pool_;
};

// Describes a 64 MiB file in 8 MiB parts, in line with the 8 chunks that the benchmark reports in
// its progress.
upload::TaskSnapshot make_snapshot(TaskStatus status) {
  upload::TaskSnapshot s;
  s.task = upload::UploadTask::make("/data/video.mp4", "remote/video.mp4", 64ull << 20, 8ull << 20);
  s.task.status = status;
  s.progress.total_bytes = s.task.file_size;
  s.progress.total_chunks = s.task.chunks.size();
  s.last_updated = s.task.created_at;
  return s;
}

// Fills the store in one transaction: a few running uploads, some queued, the rest finished.
std::vector<upload::Uuid> fill(const upload::database::TaskDbPool& pool) {
  std::vector<upload::Uuid> uploading;
  auto lease = pool.acquire().value();
  auto tx = upload::database::Transaction::begin(*lease).value();
  for (int i = 0; i < kTasks; ++i) {
    // The first match wins: tasks 0 to 3 upload, and 70 is Queued although 7 also divides it. For
    // 10,000 tasks this gives 4 uploading, 999 queued, 1286 failed and 7711 completed.
    const TaskStatus status = i < kUploading ? TaskStatus::Uploading
                              : i % 10 == 0  ? TaskStatus::Queued
                              : i % 7 == 0   ? TaskStatus::Failed
                                             : TaskStatus::Completed;
    auto snapshot = make_snapshot(status);
    if (status == TaskStatus::Uploading) uploading.push_back(snapshot.task.id);
    const std::string now = pool.now_text();
    auto kv =
        lease->prepare("INSERT INTO kv (key, value, created_at, updated_at) VALUES (?1, ?2, ?3, ?4)").value();
    // Each task gets two rows, the snapshot as JSON here and its status in task_status below, both
    // under the same task id.
    kv.bind(1, upload::database::snapshot_key(snapshot.task.id))
        .bind(2, snapshot.to_json().value())
        .bind(3, now)
        .bind(4, now);
    (void)kv.execute().value();
    auto row = lease->prepare("INSERT INTO task_status (task_id, status) VALUES (?1, ?2)").value();
    row.bind(1, snapshot.task.id.to_string()).bind(2, upload::name(status));
    (void)row.execute().value();
  }
  (void)tx.commit().value();
  return uploading;
}

void BM_ProgressEventOn10kTasks(benchmark::State& state) {
  // The earlier sink is kept and put back after the loop, so the silence ends with this benchmark.
  auto previous = log::set_sink(std::make_shared<NullSink>());
  BenchDatabase db;
  const auto& pool = db.pool();
  const auto uploading = fill(pool);
  upload::StateManager manager(pool);
  upload::UploadProgress progress;
  progress.total_bytes = 64ull << 20;
  progress.total_chunks = 8;
  progress.speed = 1 << 20;
  std::uint64_t n = 0;
  for (auto _ : state) {
    ++n;
    // Cycles from 0 to 63 MiB and never reaches the full 64, so no event reports a finished file.
    // For n = 20 it is 20 MiB, 2 chunks and 31.25 percent, sent to task 0.
    progress.uploaded_bytes = (n % 64) << 20;
    progress.completed_chunks = (n % 64) / 8;
    progress.percentage = static_cast<double>(n % 64) * 100.0 / 64.0;
    manager.handle_event(
        upload::new_event_envelope(upload::event::ProgressUpdated{uploading[n % kUploading], progress}));
    // Empties the manager's event queue after each event, so messages do not pile up over the run.
    while (manager.events().try_recv()) {
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  log::set_sink(previous);
}
// Runs for at least two seconds, which averages over many events and several rounds of the 64-step
// cycle.
BENCHMARK(BM_ProgressEventOn10kTasks)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
