// tessora-bridge: the whole shell logic with window-less platform parts, serving the test bridge, so a
// headless browser (or a test) drives the interface's protocol against the real core.
//
//   TESSORA_TEST_BRIDGE_TOKEN=<token> tessora-bridge --port PORT
//
// Uses the per-user directories of the environment (HOME, XDG_*), starts aria2c (beside the executable or
// on PATH) like the program does, prints "database_path: ..." and "bridge listening on 127.0.0.1:<port>"
// on standard output, and ends on SIGINT or SIGTERM through the exit handler (code 0), after a page that
// asked for it has written its lists (bounded).
#include <signal.h>

#include <asio/thread_pool.hpp>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "shell/app/exit.hpp"
#include "shell/app/host.hpp"
#include "shell/app/run.hpp"
#include "shell/bridge/event_hub.hpp"
#include "shell/bridge/router.hpp"
#include "shell/bridge/test_bridge.hpp"
#include "shell/dirs/app_dirs.hpp"
#include "shell/grants/bridge_guard.hpp"
#include "shell/platform/headless.hpp"
#include "support/build_config.hpp"
#include "support/private_files.hpp"

#if !TESSORA_TEST_HOOKS_BUILD
int main() {
  std::fprintf(stderr, "tessora-bridge needs a build with TESSORA_TEST_HOOKS=ON\n");
  return 2;
}
#else

namespace {

using namespace tessora;
using namespace tessora::shell;

class BridgeHost final : public app::ShellBuilder {
 public:
  BridgeHost(std::uint16_t port, std::string token) : port_(port), token_(std::move(token)) {}

  void register_component(app::Component component) override { components_.push_back(component); }
  void register_handlers() override {}
  std::expected<void, std::string> build_context() override { return {}; }

  std::expected<void, std::string> build_application() override { return app::migrate_task_database(paths_); }

  int run_event_loop() override {
    app::HostParts parts;
    parts.windows = &windows_;
    parts.paths = &paths_;
    parts.tray = &tray_;
    parts.dialogs = &dialogs_;
    parts.opener = &opener_;
    parts.process = &process_;
    parts.notifications = &notifications_;
    parts.app = handle_;
    parts.events = hub_;
    parts.page_events = hub_.get();
    parts.workers = workers_.get_executor();
    parts.blocking = blocking_.get_executor();
    parts.bulk = bulk_.get_executor();
    parts.out = &std::cout;
    parts.err = &std::cerr;
    parts.log_console = stderr;  // standard output carries the host's own lines
    parts.page_flush = page_flush_;
    auto wiring = app::wire_host(parts, registry_);
    if (!wiring) {
      std::cerr << wiring.error() << std::endl;
      return 1;
    }
    auto router = std::make_shared<const bridge::Router>(wiring->dispatcher, std::move(wiring->operations),
                                                         grants::bridge_guard(), network_.get_executor());
    bridge::TestBridge server(router, hub_, token_);
    auto bound = server.start(port_);
    if (!bound) {
      std::cerr << "tessora-bridge: " << bound.error() << std::endl;
      return 1;
    }
    // One write: a console log record from another thread must not land inside the line.
    const std::string line = "bridge listening on 127.0.0.1:" + std::to_string(*bound) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);

    const int code = process_.wait();
    // Only a page with an open event stream can hear the request.
    if (hub_->has_listeners()) (void)page_flush_->flush_before_exit(*hub_);
    server.stop();
    app::on_exit_requested(registry_, {app::RunEvent::Kind::ExitRequested, code});
    return code;
  }

  platform::WaitingProcessControl& process() { return process_; }

 private:
  std::uint16_t port_;
  std::string token_;
  std::vector<app::Component> components_;
  dirs::XdgPaths paths_;
  platform::SearchingSpawner spawner_;
  std::shared_ptr<app::ShellAppHandle> handle_ = std::make_shared<app::ShellAppHandle>(paths_, spawner_);
  platform::HeadlessWindowFactory windows_;
  platform::HeadlessTray tray_;
  platform::HeadlessDialogs dialogs_;
  platform::HeadlessNotifications notifications_;
  platform::RecordingOpener opener_;
  platform::WaitingProcessControl process_;
  std::shared_ptr<bridge::EventHub> hub_ = std::make_shared<bridge::EventHub>();
  std::shared_ptr<app::PageFlush> page_flush_ = std::make_shared<app::PageFlush>();
  asio::thread_pool workers_{4};
  asio::thread_pool blocking_{48};
  asio::thread_pool bulk_{8};     // file commands
  asio::thread_pool network_{8};  // the page's fetches
  state::ShellState registry_;
};

}  // namespace

int main(int argc, char** argv) {
  tessora::support::restrict_new_files();  // the program's files are the user's alone, the engine's too
  std::optional<std::uint16_t> port;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      const std::string_view v = argv[++i];
      std::uint16_t p = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), p);
      if (ec == std::errc() && end == v.data() + v.size()) port = p;
    }
  }
  if (!port) {
    std::fprintf(stderr, "usage: TESSORA_TEST_BRIDGE_TOKEN=<token> tessora-bridge --port PORT\n");
    return 2;
  }
  const char* token = std::getenv("TESSORA_TEST_BRIDGE_TOKEN");
  if (token == nullptr || *token == '\0') {
    std::fprintf(stderr, "tessora-bridge: TESSORA_TEST_BRIDGE_TOKEN is not set; refusing to start\n");
    return 2;
  }

  // SIGINT and SIGTERM end the run through the exit handler; every thread inherits the blocked set.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto* host = new BridgeHost(*port, token);  // lives until the process ends
  std::thread([host, signals] {
    int sig = 0;
    sigwait(&signals, &sig);
    host->process().request_exit(0);
  }).detach();
  const int code = app::run(*host, std::cerr);
  std::fflush(nullptr);
  std::_Exit(code);
}

#endif
