// A test peer run as a Node child process (fake OSS, fake service, ...): started with `node <script> 0`, it
// prints "PORT <n>" on its first stdout line; the peer is stopped by pid (SIGTERM, then SIGKILL) when this
// object goes. Also small helpers for the peers' JSON control APIs.
//
// Not for production code. Thread safety: control calls may come from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessora::test {

class NodePeer {
 public:
  // Starts `script` (absolute path) with `args` after the port argument; aborts the test binary with a
  // message when the peer does not print its port within `startup`.
  explicit NodePeer(std::string script, std::vector<std::string> args = {},
                    std::chrono::milliseconds startup = std::chrono::seconds(20));
  ~NodePeer();
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  // "http://127.0.0.1:<port>" + path.
  [[nodiscard]] std::string url(std::string_view path = "") const;

  // One request to the peer (no retries, 10 s limit); returns the status and the body text.
  struct Reply {
    int status = 0;
    std::string body;
  };
  Reply request(std::string_view method, std::string_view path, std::string_view json_body = {}) const;
  // POST of a JSON body; fails the current test when the status is not 200.
  std::string post_control(std::string_view path, std::string_view json_body) const;
  // GET; fails the current test when the status is not 200.
  std::string get_control(std::string_view path) const;

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::uint16_t port_ = 0;
};

// Absolute path of a file in the source tree ("tests/peers/fake-oss/server.js").
[[nodiscard]] std::string source_path(std::string_view relative);

// Runs `argv` (argv[0] looked up on PATH) to its end and returns its exit status (-1 when it could not run);
// `output` receives stdout and stderr.
int run_process(const std::vector<std::string>& argv, std::string* output = nullptr);

}  // namespace tessora::test
