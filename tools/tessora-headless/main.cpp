// tessora-headless: the upload core without a window, for end-to-end tests and developers.
//
//   tessora-headless --data-dir DIR
//
// DIR holds "tasks.db" and the store files. The host applies the migration, runs the start-up pass, starts
// the upload manager and then reads one JSON request per line on standard input,
//   {"id": 1, "cmd": "create_upload_task", "args": {"request": {...}}}
//   {"id": 2, "cmd": "read_file_binary", "headers": {"path": "%2Ftmp%2Fa"}, "body_base64": ""}
// routing every one through the command dispatcher and answering each with {"id": 1, "ok": true, "value":
// ...},
// {"id": 1, "ok": false, "error": ...} or, for a raw reply, {"id": 2, "ok": true, "raw_base64": "..."};
// writes every envelope of the manager's bus as {"event": <envelope>}, one per line. End of input or
// {"cmd": "exit"} runs the shutdown pass and exits 0. Logs go to standard error.
//
// Test-hooks builds read TESSORA_API_BASE_URL (the service) and TESSORA_BUILD_REGION ("mainland": Alibaba
// Cloud OSS and "store.json"); AWS_ENDPOINT_URL_S3 points the S3 client elsewhere.
//
#include <sys/stat.h>

#include <asio/thread_pool.hpp>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "commands/dispatcher.hpp"
#include "commands/upload.hpp"
#include "support/crypto.hpp"
#include "support/json.hpp"
#include "support/json_record.hpp"
#include "support/log.hpp"
#include "upload/manager/manager.hpp"
#include "upload/store/database/migrations.hpp"
#include "upload/store/database/query_helpers.hpp"
#include "upload/task/region.hpp"
#include "upload/transfer/uploader.hpp"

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

// The host's application handle: the data folder, no windows, no sidecar.
class HeadlessApp final : public support::AppHandle {
 public:
  explicit HeadlessApp(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}
  std::expected<std::filesystem::path, std::string> app_data_dir() const override { return data_dir_; }
  std::expected<std::filesystem::path, std::string> sidecar_path(std::string_view) const override {
    return std::unexpected(std::string("no sidecar in the headless host"));
  }

 private:
  std::filesystem::path data_dir_;
};

void answer_line(const std::string& id_json, const commands::CommandReply& reply) {
  if (reply.raw) {
    write_line(fmt::format(R"({{"id":{},"ok":{},"raw_base64":"{}"}})", id_json, reply.ok ? "true" : "false",
                           support::base64_encode(reply.body)));
    return;
  }
  write_line(fmt::format(R"({{"id":{},"ok":{},"{}":{}}})", id_json, reply.ok ? "true" : "false",
                         reply.ok ? "value" : "error", reply.body));
}

// Builds the call of one request line: "args" (a JSON object) for the JSON commands, or "body_base64" and
// "headers" (an object of texts) for a raw call.
std::expected<commands::CommandRequest, std::string> request_of(const json::Value& line, std::string name) {
  const json::Value* body = line.find("body_base64");
  const json::Value* headers = line.find("headers");
  if (body == nullptr && headers == nullptr) {
    const json::Value* args = line.find("args");
    return commands::CommandRequest::json_text_call(std::move(name), args != nullptr ? args->dump() : "{}");
  }
  std::vector<commands::Header> list;
  if (headers != nullptr) {
    if (headers->kind() != json::Kind::Object)
      return std::unexpected(std::string("headers is not an object"));
    for (const auto& m : headers->members()) {
      if (m.value->kind() != json::Kind::String) return std::unexpected("header " + m.key + " is not a text");
      list.push_back({m.key, m.value->as_string()});
    }
  }
  std::string raw;
  if (body != nullptr) {
    if (body->kind() != json::Kind::String) return std::unexpected(std::string("body_base64 is not a text"));
    auto bytes = support::base64_decode(body->as_string());
    if (!bytes) return std::unexpected("body_base64: " + bytes.error());
    raw.assign(bytes->begin(), bytes->end());
  }
  return commands::CommandRequest::raw_call(std::move(name), std::move(raw), std::move(list));
}

// Handles one input line; false when the host should end. Every command goes through the dispatcher.
bool handle_line(const commands::Dispatcher& dispatcher, const std::string& line) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return true;
  auto parsed = json::parse(line);
  std::string id_json = "null";
  if (!parsed || parsed->kind() != json::Kind::Object) {
    answer_line(id_json,
                commands::CommandReply::text_error(parsed ? "request is not an object"
                                                          : "malformed request: " + parsed.error().text()));
    return true;
  }
  if (const json::Value* id = parsed->find("id")) id_json = id->dump();
  const json::Value* cmd = parsed->find("cmd");
  if (cmd == nullptr || cmd->kind() != json::Kind::String) {
    answer_line(id_json, commands::CommandReply::text_error("missing cmd"));
    return true;
  }
  if (cmd->as_string() == "exit") return false;
  auto request = request_of(*parsed, cmd->as_string());
  if (!request) {
    answer_line(id_json, commands::CommandReply::text_error(request.error()));
    return true;
  }
  answer_line(id_json, dispatcher.dispatch(std::move(*request)));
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

  commands::Services services;
  services.app = std::make_shared<HeadlessApp>(data_dir);
  services.workers = workers.get_executor();
  services.blocking = blocking.get_executor();
  services.upload = commands::make_upload_commands(*manager);
  commands::Dispatcher dispatcher(std::move(services));

  std::string line;
  while (std::getline(std::cin, line)) {
    if (!handle_line(dispatcher, line)) break;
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
