// tessora-headless: the upload core without a window, for end-to-end tests and developers.
//
//   tessora-headless --data-dir DIR [--in-flight-bytes N]
//
// DIR holds "tasks.db" and the store files. The host keeps a damaged "tasks.db" aside ("tasks.db.bad"),
// applies the migration, runs the start-up pass, starts the upload manager and then reads one JSON request
// per line on standard input,
//   {"id": 1, "cmd": "create_upload_task", "args": {"request": {...}}}
//   {"id": 2, "cmd": "read_file_binary", "headers": {"path": "%2Ftmp%2Fa"}, "body_base64": ""}
// routing every one through the command dispatcher as its own task, so a slow command never holds the
// others back. Each request is answered once, in the order the commands finish, with its id:
// {"id": 1, "ok": true, "value": ...}, {"id": 1, "ok": false, "error": ...} or, for a raw reply,
// {"id": 2, "ok": true, "raw_base64": "..."}; every envelope the manager announces is written as
// {"event": <envelope>} (a completion once its state is stored). A request line may hold at most 64 MiB
// (commands::kMaxRequestBytes): a longer one is skipped unread and answered {"id": null, "ok": false,
// "error": "request line longer than 67108864 bytes"}, and the host goes on with the next line. The host
// reads no further line while the requests it is serving hold more request text than the dispatcher's budget
// (N bytes; commands::kInFlightRequestBytes unless given). Standard output carries these JSON lines only,
// each written whole: the core's own standard-output lines (the STS clients') and the logs go to standard
// error. End of input or
// {"cmd": "exit"} waits for the answers of the requests still running, runs the shutdown pass and exits 0.
//
// Test-hooks builds read TESSORA_API_BASE_URL (the service) and TESSORA_BUILD_REGION ("mainland": Alibaba
// Cloud OSS and "store.json"); AWS_ENDPOINT_URL_S3 points the S3 client elsewhere.
//
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <asio/thread_pool.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "commands/dispatcher.hpp"
#include "commands/upload.hpp"
#include "support/crypto.hpp"
#include "support/json.hpp"
#include "support/json_record.hpp"
#include "support/log.hpp"
#include "support/private_files.hpp"
#include "support/process_memory.hpp"
#include "upload/manager/manager.hpp"
#include "upload/store/database/integrity.hpp"
#include "upload/store/database/query_helpers.hpp"
#include "upload/task/region.hpp"
#include "upload/transfer/uploader.hpp"

namespace {

using namespace tessora;
using namespace tessora::upload;

std::mutex g_out_mutex;
int g_protocol_fd = -1;  // the original standard output; descriptor 1 goes to standard error

// Moves the protocol stream off descriptor 1, so that nothing else the process writes to standard output
// can land between its lines. False when descriptor 1 cannot be kept.
bool take_protocol_stream() {
  std::fflush(stdout);
  g_protocol_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  return g_protocol_fd >= 0 && ::dup2(STDERR_FILENO, STDOUT_FILENO) == STDOUT_FILENO;
}

// One whole line on the protocol stream, written from its pieces without joining them; lines from several
// threads never mix.
void write_pieces(std::initializer_list<std::string_view> pieces) {
  std::vector<iovec> parts;
  for (std::string_view p : pieces) parts.push_back({const_cast<char*>(p.data()), p.size()});
  parts.push_back({const_cast<char*>("\n"), 1});
  std::lock_guard lock(g_out_mutex);
  for (std::size_t first = 0; first < parts.size();) {
    const int count = static_cast<int>(std::min<std::size_t>(parts.size() - first, IOV_MAX));
    const ssize_t n = ::writev(g_protocol_fd, parts.data() + first, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the reader is gone
    for (auto left = static_cast<std::size_t>(n); left > 0;) {
      iovec& part = parts[first];
      const std::size_t taken = std::min(left, part.iov_len);
      part.iov_base = static_cast<char*>(part.iov_base) + taken;
      part.iov_len -= taken;
      left -= taken;
      if (part.iov_len == 0) ++first;
    }
    while (first < parts.size() && parts[first].iov_len == 0) ++first;
  }
}

void write_line(const std::string& line) {
  write_pieces({line});
}

// The requests whose reply is still to come.
class InFlight {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) idle_.notify_all();
  }
  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t count_ = 0;
};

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
  // The body can be tens of MB: it is written where it is.
  write_pieces({R"({"id":)", id_json, reply.ok ? R"(,"ok":true,"value":)" : R"(,"ok":false,"error":)",
                reply.body, "}"});
}

// Builds the call of one request line: "args" (a JSON object) for the JSON commands, or "body_base64" and
// "headers" (an object of texts) for a raw call. The line's tree is dropped before the arguments are read
// again, so a line's two trees never live at once.
std::expected<commands::CommandRequest, std::string> request_of(std::optional<json::Value>& line,
                                                                std::string name) {
  const json::Value* body = line->find("body_base64");
  const json::Value* headers = line->find("headers");
  if (body == nullptr && headers == nullptr) {
    const json::Value* args = line->find("args");
    const std::string args_text = args != nullptr ? args->dump() : "{}";
    line.reset();
    return commands::CommandRequest::json_text_call(std::move(name), args_text);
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
  line.reset();
  return commands::CommandRequest::raw_call(std::move(name), std::move(raw), std::move(list));
}

enum class LineRead { Line, TooLong, End };

// The next line without its newline (a last line without one counts). A line longer than the request limit
// is skipped to its end without being kept, so no line costs more memory than the limit.
LineRead read_request_line(std::istream& in, std::string& line) {
  line.clear();
  std::streambuf* buffer = in.rdbuf();
  bool any = false;
  bool too_long = false;
  while (true) {
    const auto c = buffer->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      in.setstate(std::ios::eofbit);
      if (!any) return LineRead::End;
      break;
    }
    any = true;
    if (c == '\n') break;
    if (too_long) continue;
    if (line.size() >= commands::kMaxRequestBytes) {
      too_long = true;
      line.clear();
      continue;
    }
    line.push_back(static_cast<char>(c));
  }
  return too_long ? LineRead::TooLong : LineRead::Line;
}

// Handles one input line; false when the host should end. Every command goes through the dispatcher and
// is answered when it finishes, from the thread that finished it; `ticket` (the line's share of the
// request budget) is given back once the answer is out.
bool handle_line(const commands::Dispatcher& dispatcher, const std::shared_ptr<InFlight>& in_flight,
                 const std::string& line, commands::RequestBudget::Ticket ticket) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return true;
  auto result = json::parse(line);
  std::string id_json = "null";
  if (!result || result->kind() != json::Kind::Object) {
    answer_line(id_json,
                commands::CommandReply::text_error(result ? "request is not an object"
                                                          : "malformed request: " + result.error().text()));
    return true;
  }
  std::optional<json::Value> parsed(std::move(*result));
  if (const json::Value* id = parsed->find("id")) id_json = id->dump();
  const json::Value* cmd = parsed->find("cmd");
  if (cmd == nullptr || cmd->kind() != json::Kind::String) {
    answer_line(id_json, commands::CommandReply::text_error("missing cmd"));
    return true;
  }
  if (cmd->as_string() == "exit") return false;
  auto request = request_of(parsed, cmd->as_string());
  if (!request) {
    answer_line(id_json, commands::CommandReply::text_error(request.error()));
    return true;
  }
  const std::string name = request->name;
  in_flight->add();
  auto held = std::make_shared<commands::RequestBudget::Ticket>(std::move(ticket));
  const bool known = dispatcher.dispatch_command(std::move(*request),
                                                 [in_flight, id_json, held](commands::CommandReply reply) {
                                                   answer_line(id_json, reply);
                                                   held->release();
                                                   in_flight->done();
                                                 });
  if (!known) {
    answer_line(id_json, commands::CommandReply::text_error(commands::command_not_found_text(name)));
    in_flight->done();
  }
  return true;
}

int run(const std::filesystem::path& data_dir, std::size_t in_flight_bytes) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (auto fixed = support::make_private(data_dir); !fixed) {
    std::fprintf(stderr, "tessora-headless: %s\n", fixed.error().c_str());
  }
  const std::string db = (data_dir / "tasks.db").string();
  if (auto migrated = database::prepare_task_database(db); !migrated) {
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
  // File commands come in bulk (a page reads a file in thousands of calls): their own pool.
  asio::thread_pool bulk(8);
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
  manager->announcements()->subscribe(
      [](const UploadEventEnvelope& envelope) { write_line(R"({"event":)" + envelope.to_json() + "}"); });
  (void)manager->start();

  commands::Services services;
  services.app = std::make_shared<HeadlessApp>(data_dir);
  services.workers = workers.get_executor();
  services.blocking = blocking.get_executor();
  services.bulk = bulk.get_executor();
  services.upload = commands::make_upload_commands(*manager);
  services.budget = std::make_shared<commands::RequestBudget>(in_flight_bytes);
  commands::Dispatcher dispatcher(std::move(services));

  auto in_flight = std::make_shared<InFlight>();
  // Room for the longest line from the start: growing by doubling would copy it and overshoot the limit.
  // Pages are only taken as a line fills them.
  std::string line;
  line.reserve(commands::kMaxRequestBytes);
  while (true) {
    const LineRead read = read_request_line(std::cin, line);
    if (read == LineRead::End) break;
    if (read == LineRead::TooLong) {
      answer_line("null", commands::CommandReply::text_error(
                              fmt::format("request line longer than {} bytes", commands::kMaxRequestBytes)));
      continue;
    }
    // While the requests being served hold the budget, the next line waits here unread.
    auto ticket = dispatcher.budget()->acquire(line.size());
    if (!handle_line(dispatcher, in_flight, line, std::move(ticket))) break;
  }
  in_flight->wait_idle();
  manager->stop();
  // The state manager's writes of the last events are queued on the workers, whose timers never end by
  // themselves: give the writes a moment, then stop the pools.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  database::run_shutdown_cleanup(*pool);
  workers.stop();
  blocking.stop();
  bulk.stop();
  workers.join();
  blocking.join();
  bulk.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  tessora::support::restrict_new_files();
  tessora::support::cap_malloc_arenas();
  std::filesystem::path data_dir;
  std::size_t in_flight_bytes = tessora::commands::kInFlightRequestBytes;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--data-dir" && i + 1 < argc) data_dir = argv[++i];
    if (std::string_view(argv[i]) == "--in-flight-bytes" && i + 1 < argc) {
      in_flight_bytes = std::strtoull(argv[++i], nullptr, 10);
    }
  }
  if (data_dir.empty() || in_flight_bytes == 0) {
    std::fprintf(stderr, "usage: tessora-headless --data-dir DIR [--in-flight-bytes N]\n");
    return 2;
  }
  std::ios::sync_with_stdio(false);  // requests are read a byte at a time from the stream's own buffer
  if (!take_protocol_stream()) {
    std::fprintf(stderr, "tessora-headless: cannot keep standard output: %s\n", std::strerror(errno));
    return 1;
  }
  return run(data_dir, in_flight_bytes);
}
