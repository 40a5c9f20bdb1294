// Dispatch overhead: one "get_system_status" round trip through the dispatcher (name match, move onto the
// pool, body, reply), over a real manager on a fresh SQLite store. Reports calls per second.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <asio/thread_pool.hpp>

#include <filesystem>

#include "commands/dispatcher.hpp"
#include "commands/upload.hpp"
#include "upload/store/database/migrations.hpp"

namespace {

using namespace tessora;

class NoSink final : public upload::EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view, const std::string&) override { return {}; }
};

// Hands the task straight back as a success and ignores aborts and discards, so no network is
// involved.
class NoTransfer final : public upload::TaskTransfer {
 public:
  std::expected<upload::UploadTask, upload::CommandError> upload_task(
      upload::UploadTask task, std::shared_ptr<upload::RunContext>) override {
    return task;
  }
  void abort_upload(const upload::Uuid&, const std::string&, const std::string&) override {}
  void discard_object(const upload::Uuid&, const std::string&) override {}
};

class NoWindows final : public support::AppHandle {
 public:
  std::expected<std::filesystem::path, std::string> app_data_dir() const override {
    return std::filesystem::temp_directory_path();
  }
  std::expected<std::filesystem::path, std::string> sidecar_path(std::string_view) const override {
    return std::unexpected(std::string("none"));
  }
};

// Everything up to the loop is setup and stays out of the measured time; an iteration covers
// building the request, dispatching it and receiving the reply.
void BM_DispatchSystemStatus(benchmark::State& state) {
  std::string pattern = (std::filesystem::temp_directory_path() / "tessora-dispatch-XXXXXX").string();
  // mkdtemp replaces the six X characters inside the buffer it is given, so the pattern has to be
  // a writable string and not a literal.
  const std::filesystem::path dir = ::mkdtemp(pattern.data());
  const std::string db = (dir / "tasks.db").string();
  (void)upload::database::apply_migrations(db, upload::database::task_database_migrations());
  auto pool = upload::database::connect_task_database(db);
  asio::thread_pool workers(2);
  asio::thread_pool blocking(4);
  {
    // The inner scope makes the dispatcher, the services and the manager go away before the thread
    // pools are joined and the folder is deleted.
    auto manager =
        upload::UploadManager::create({}, *pool,
                                      {std::make_shared<NoSink>(), workers.get_executor(),
                                       blocking.get_executor(), std::make_shared<NoTransfer>(), nullptr});
    if (!manager) {
      state.SkipWithError("manager not created");
      return;
    }
    commands::Services s;
    s.app = std::make_shared<NoWindows>();
    s.workers = workers.get_executor();
    s.blocking = blocking.get_executor();
    s.upload = commands::make_upload_commands(*manager);
    commands::Dispatcher dispatcher(std::move(s));
    for (auto _ : state) {
      auto reply = dispatcher.dispatch(commands::CommandRequest::json_text_call("get_system_status", "{}"));
      benchmark::DoNotOptimize(reply);
    }
    state.counters["calls_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    // Stopped while both pools still run, ahead of the joins below.
    manager->stop();
  }
  workers.join();
  blocking.join();
  std::error_code ec;
  // The error code overload keeps a failed removal from throwing; the leftover folder is then
  // simply ignored.
  std::filesystem::remove_all(dir, ec);
}
// The body runs on pool threads, so the CPU time of the calling thread would miss it. Real time
// also becomes the divisor of the calls_per_second rate.
BENCHMARK(BM_DispatchSystemStatus)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
