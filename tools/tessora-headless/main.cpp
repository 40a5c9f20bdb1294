// tessora-headless: the upload core without a window, for end-to-end tests and developers.
//
//   tessora-headless --data-dir DIR
//
// DIR holds "tasks.db" and the store files. The host applies the migration, runs the start-up pass, starts
// the upload manager and then reads one JSON request per line on standard input,
//   {"id": 1, "cmd": "create_upload_task", "args": {"request": {...}}}
// answering each with {"id": 1, "ok": true, "value": ...} or {"id": 1, "ok": false, "error": ...}, and writes
// every envelope of the manager's bus as {"event": <envelope>}, one per line. End of input or
// {"cmd": "exit"} runs the shutdown pass and exits 0. Logs go to standard error.
//
// The requests go through the one table `kCommands` so the command dispatcher can replace it.
#include <sys/stat.h>

#include <asio/thread_pool.hpp>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "support/json.hpp"
#include "support/json_record.hpp"
#include "support/log.hpp"
#include "upload/database/migrations.hpp"
#include "upload/database/query_helpers.hpp"
#include "upload/manager.hpp"
#include "upload/region.hpp"
#include "upload/uploader.hpp"

namespace {

using namespace tessora;
using namespace tessora::upload;

std::mutex g_out_mutex;

void write_line(const std::string& line) {
  std::lock_guard lock(g_out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

class DiscardingSink final : public EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view, const std::string&) override { return {}; }
};

// The answer of one request: a JSON value text, or the error (a CommandError, or a plain text for requests
// that do not read).
struct Answer {
  bool ok = true;
  std::string json;
};

Answer ok_value(std::string json) {
  return {true, std::move(json)};
}
Answer failed(const CommandError& e) {
  return {false, e.to_json()};
}
Answer failed_text(std::string_view text) {
  json::Writer w;
  w.string(text);
  return {false, w.str()};
}

std::expected<Uuid, Answer> task_id_argument(const json::Value* args) {
  const json::Value* id = args != nullptr ? args->find("taskId") : nullptr;
  if (id == nullptr || id->kind() != json::Kind::String)
    return std::unexpected(failed_text("missing taskId"));
  auto parsed = Uuid::parse(id->as_string());
  if (!parsed)
    return std::unexpected(failed(CommandError::invalid_input("Invalid task ID: " + id->as_string())));
  return *parsed;
}

Answer void_answer(const std::expected<void, CommandError>& r) {
  return r ? ok_value("null") : failed(r.error());
}

using Handler = std::function<Answer(const UploadManager&, const json::Value*)>;

Answer create_upload_task(const UploadManager& manager, const json::Value* args) {
  const json::Value* request = args != nullptr ? args->find("request") : nullptr;
  if (request == nullptr) return failed_text("missing request");
  auto read = CreateUploadTaskRequest::from_json(*request, json::Context{json::Source::Argument});
  if (!read) return failed_text(read.error().text());
  struct stat st {};
  if (::stat(read->file_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return failed(CommandError::file("File not found: " + read->file_path));
  }
  auto id = manager.create_task(read->file_path, read->remote_path, static_cast<std::uint64_t>(st.st_size),
                                read->priority.value_or(TaskPriority::Normal), read->metadata);
  if (!id) return failed(id.error());
  json::Writer w;
  w.string(id->to_string());
  return ok_value(w.str());
}

Answer get_task(const UploadManager& manager, const json::Value* args) {
  auto id = task_id_argument(args);
  if (!id) return id.error();
  auto snapshot = manager.get_task_snapshot(*id);
  if (!snapshot) return ok_value("null");
  auto text = snapshot->to_json();
  return text ? ok_value(*text) : failed(text.error());
}

template <auto Op>
Answer control(const UploadManager& manager, const json::Value* args) {
  auto id = task_id_argument(args);
  if (!id) return id.error();
  return void_answer((manager.*Op)(*id));
}

const std::pair<std::string_view, Handler> kCommands[] = {
    {"create_upload_task", create_upload_task},
    {"get_task", get_task},
    {"pause_task", control<&UploadManager::pause_task>},
    {"resume_task", control<&UploadManager::resume_task>},
    {"cancel_task", control<&UploadManager::cancel_task>},
    {"retry_task", control<&UploadManager::retry_task>},
    {"delete_upload_task", control<&UploadManager::delete_task>},
};

// Handles one input line; false when the host should end.
bool handle_line(const UploadManager& manager, const std::string& line) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return true;
  auto parsed = json::parse(line);
  std::string id_json = "null";
  Answer answer;
  if (!parsed || parsed->kind() != json::Kind::Object) {
    answer = failed_text(parsed ? "request is not an object" : "malformed request: " + parsed.error().text());
  } else {
    if (const json::Value* id = parsed->find("id")) id_json = id->dump();
    const json::Value* cmd = parsed->find("cmd");
    if (cmd == nullptr || cmd->kind() != json::Kind::String) {
      answer = failed_text("missing cmd");
    } else if (cmd->as_string() == "exit") {
      return false;
    } else {
      answer = failed_text("unknown command: " + cmd->as_string());
      for (const auto& [name, handler] : kCommands) {
        if (name == cmd->as_string()) {
          answer = handler(manager, parsed->find("args"));
          break;
        }
      }
    }
  }
  write_line(fmt::format(R"({{"id":{},"ok":{},"{}":{}}})", id_json, answer.ok ? "true" : "false",
                         answer.ok ? "value" : "error", answer.json));
  return true;
}

int run(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  const std::string db = (data_dir / "tasks.db").string();
  if (auto migrated = database::apply_migrations(db, database::task_database_migrations()); !migrated) {
    std::fprintf(stderr, "tessora-headless: %s\n", migrated.error().display().c_str());
    return 1;
  }
  auto pool = database::open_database_block(db);
  if (!pool) {
    std::fprintf(stderr, "tessora-headless: %s\n", pool.error().display().c_str());
    return 1;
  }

  asio::thread_pool workers(4);
  // Runners wait for their part uploads on the same pool: room for every run and every part at once.
  asio::thread_pool blocking(48);
  UploaderOptions options;
  options.stores = std::make_shared<DataDirStoreFiles>(data_dir);
  options.region = build_region();
  auto transfer = std::make_shared<Uploader>(std::move(options));
  UploadRuntime runtime{std::make_shared<DiscardingSink>(), workers.get_executor(), blocking.get_executor(),
                        transfer, nullptr};
  auto manager = UploadManager::create(UploadConfig{}, *pool, std::move(runtime));
  if (!manager) {
    std::fprintf(stderr, "tessora-headless: %s\n", manager.error().display().c_str());
    return 1;
  }
  manager->event_bus()->subscribe(
      [](const UploadEventEnvelope& envelope) { write_line(R"({"event":)" + envelope.to_json() + "}"); });
  (void)manager->start();

  std::string line;
  while (std::getline(std::cin, line)) {
    if (!handle_line(*manager, line)) break;
  }
  manager->stop();
  // The state manager's writes of the last events are queued on the workers, whose timers never end by
  // themselves: give the writes a moment, then stop the pools.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  database::run_shutdown_cleanup(*pool);
  workers.stop();
  blocking.stop();
  workers.join();
  blocking.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path data_dir;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--data-dir" && i + 1 < argc) data_dir = argv[++i];
  }
  if (data_dir.empty()) {
    std::fprintf(stderr, "usage: tessora-headless --data-dir DIR\n");
    return 2;
  }
  return run(data_dir);
}
