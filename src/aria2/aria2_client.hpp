// The download-engine supervisor: the aria2c child processes of the core and the JSON-RPC calls it makes to
// them (save the session, shut down, health probe), and the move of the engine from one space's session file
// to another's.
//
// The engine listens on loopback only and is protected by a random RPC secret made once per program run. The
// secret reaches the engine through a 0600 configuration file (never the command line, which other users can
// read in /proc) and is sent as the first parameter of every request; it never appears in a log line. Every
// request has a time limit. The forced stop signals only the processes this client started (by pidfd, never
// by name).
//
// Owns the engine's command line, its configuration file and its processes; never touches a session file's
// content or anything the web interface sends to the engine. Log target "sync_lib::aria2_client".
//
// Thread safety: an `Aria2Client` is used by one thread at a time (EngineState serialises its operations);
// the reader threads of its children touch only the log.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "aria2/process.hpp"
#include "support/app_handle.hpp"
#include "support/clock.hpp"

namespace tessora::aria2 {

inline constexpr std::uint16_t kDefaultPort = 6800;

// The engine's JSON-RPC port: 6800; in test-hook builds TESSORA_ARIA2_PORT (1-65535) when set.
[[nodiscard]] std::uint16_t engine_port();

// File name of the engine's configuration file (beside the session files).
inline constexpr const char* kConfFileName = "aria2-rpc.conf";

// Time limits and waits of the engine operations. Tests shorten them.
struct EngineTimings {
  std::chrono::milliseconds health_timeout{3000};    // whole health request
  std::chrono::milliseconds request_timeout{15000};  // whole save-session and shutdown requests
  std::chrono::milliseconds retry_pause{1000};       // between two health checks of a switch
  int max_retries = 10;                              // health checks per wait of a switch
  std::chrono::milliseconds stop_grace{5000};        // after SIGTERM, and again after SIGKILL
};

class Aria2Client {
 public:
  // A client for the engine on `port` with session file `session_path`; the configuration file lies in the
  // session file's folder. Makes the run's RPC secret. `sleeper` makes the pauses of a switch (nullptr: the
  // real one; REQUIRES: it outlives the client). Fails only when no random bytes can be had.
  [[nodiscard]] static std::expected<Aria2Client, std::string> create(std::filesystem::path session_path,
                                                                      std::uint16_t port,
                                                                      EngineTimings timings = {},
                                                                      support::Sleeper* sleeper = nullptr);

  Aria2Client(Aria2Client&&) noexcept = default;
  Aria2Client& operator=(Aria2Client&&) noexcept = default;
  Aria2Client(const Aria2Client&) = delete;
  Aria2Client& operator=(const Aria2Client&) = delete;

  [[nodiscard]] const std::filesystem::path& session_path() const { return session_path_; }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] const std::filesystem::path& conf_path() const { return conf_path_; }
  // The run's secret, for the interface's own connection to the engine. Never log it.
  [[nodiscard]] const std::string& rpc_secret() const { return rpc_secret_; }
  [[nodiscard]] const EngineTimings& timings() const { return timings_; }
  // This program's pid: the engine ends by itself once it is gone, so a crash leaves no engine holding the
  // port with a secret nobody knows any more.
  [[nodiscard]] pid_t owner_pid() const { return owner_pid_; }

  // The engine processes this client started that are still running, oldest first.
  [[nodiscard]] std::vector<std::shared_ptr<Child>> processes() const { return children_->running(); }
  // The set those processes are kept in (thread safe, shared by every move of the client).
  [[nodiscard]] std::shared_ptr<const ChildSet> child_set() const { return children_; }

  // Asks the engine to write its session file ("aria2.saveSession"). Fails with the HTTP client's error text
  // (transport failure, time limit) or the JSON reader's when the 2xx reply is not JSON; an error status or a
  // reply that reports a failure is only logged.
  [[nodiscard]] std::expected<void, std::string> save_session();

  // Saves the session; on failure returns that error and does nothing else. Then sends "aria2.shutdown"
  // ("aria2.forceShutdown" when `force`) and, when `force`, stops every engine process this client started
  // (SIGTERM, bounded wait, SIGKILL). Failures after the save are logged only.
  [[nodiscard]] std::expected<void, std::string> shutdown(bool force);

  // True when the engine answers "aria2.getGlobalStat" with a 2xx status within the health time limit; false
  // (with a WARN line) for any other outcome. Never fails today; the error form is kept for callers.
  [[nodiscard]] std::expected<bool, std::string> health_check();

  // Moves the engine to `new_session_path` (whose file exists): forced shutdown, wait until the old engine no
  // longer answers, start a new one on the new file, wait until it answers. On the first failure returns its
  // text ("Timeout waiting for aria2c to shutdown", "Timeout waiting for aria2c to start", or the error of
  // the step). The session path is replaced once the shutdown step has succeeded and is never set back.
  [[nodiscard]] std::expected<void, std::string> switch_profile(const support::AppHandle& app,
                                                                std::filesystem::path new_session_path);

 private:
  friend std::expected<void, std::string> spawn_aria2_sidecar(Aria2Client& client,
                                                              const support::AppHandle& app);
  Aria2Client() = default;

  std::filesystem::path session_path_;
  std::uint16_t port_ = kDefaultPort;
  pid_t owner_pid_ = 0;
  std::filesystem::path conf_path_;
  std::string rpc_secret_;
  EngineTimings timings_;
  support::Sleeper* sleeper_ = nullptr;
  std::shared_ptr<ChildSet> children_ = std::make_shared<ChildSet>();
};

// The engine's command line (argv[1..]): the fixed options of the product in their order, listening on the
// client's port on loopback only, requests of up to 16 MiB, the session file as input and save file, and
// "--conf-path=" with the configuration file that holds the secret (so the user's own aria2 configuration is
// not read either), and "--stop-with-process=" with owner_pid(). No "--daemon": the process stays our child.
// Fails with "Session path is not valid" when a path is not valid UTF-8. Pure.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> build_aria2_args(
    const Aria2Client& client);

// Writes the configuration file (mode 0600, replacing an older one, never through a symbolic link), then
// starts one aria2c process (found with app.sidecar_path("aria2c")) with build_aria2_args and hands its
// output to log_aria2c_output. Returns as soon as the process exists; does not wait for it to listen.
// REQUIRES: the caller holds the client exclusively (EngineState, or owns it at start-up).
[[nodiscard]] std::expected<void, std::string> spawn_aria2_sidecar(Aria2Client& client,
                                                                   const support::AppHandle& app);

// Logs one event of an engine process: WARN "aria2c stderr: " + the line (invalid UTF-8 replaced), ERROR
// "aria2c error: " + text, WARN "aria2c terminated: " + the termination; standard output is dropped.
// Any occurrence of `secret` (when not empty) is replaced by "***".
void log_aria2c_output(const ChildEvent& event, const std::string& secret);

}  // namespace tessora::aria2
