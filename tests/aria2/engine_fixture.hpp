// Helpers of the download-engine tests: a temporary application folder, an application handle whose data
// directory and sidecar program the test chooses, free loopback ports, fake executables, and raw JSON-RPC
// calls to an engine.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "aria2/aria2_client.hpp"
#include "common/free_port.hpp"
#include "common/temp_dir.hpp"
#include "support/app_handle.hpp"
#include "support/http.hpp"

namespace tessora::aria2::test {

using tessora::test::free_port;

using tessora::test::TempDir;

// Writes an executable shell script.
inline std::filesystem::path write_script(const std::filesystem::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// The real aria2c from PATH.
inline std::filesystem::path real_aria2c() {
  auto found = find_executable("aria2c");
  return found ? *found : std::filesystem::path("/usr/bin/aria2c");
}

class TestApp final : public support::AppHandle {
 public:
  explicit TestApp(std::filesystem::path data_dir, std::filesystem::path sidecar = real_aria2c())
      : data_dir_(std::move(data_dir)), sidecar_(std::move(sidecar)) {}

  std::expected<std::filesystem::path, std::string> app_data_dir() const override {
    std::lock_guard lock(mutex_);
    if (!data_error_.empty()) return std::unexpected(data_error_);
    return data_dir_;
  }
  std::expected<std::filesystem::path, std::string> sidecar_path(std::string_view name) const override {
    std::lock_guard lock(mutex_);
    if (name != "aria2c") return std::unexpected(std::string("unknown sidecar"));
    return sidecar_;
  }

  void set_sidecar(std::filesystem::path p) {
    std::lock_guard lock(mutex_);
    sidecar_ = std::move(p);
  }
  void fail_data_dir(std::string error) {
    std::lock_guard lock(mutex_);
    data_error_ = std::move(error);
  }

 private:
  mutable std::mutex mutex_;
  std::filesystem::path data_dir_;
  std::filesystem::path sidecar_;
  std::string data_error_;
};

// Short waits for tests: a real engine answers within a few hundred milliseconds of its start.
inline EngineTimings test_timings() {
  EngineTimings t;
  t.health_timeout = std::chrono::milliseconds(1000);
  t.request_timeout = std::chrono::milliseconds(3000);
  t.retry_pause = std::chrono::milliseconds(100);
  t.max_retries = 50;
  t.stop_grace = std::chrono::milliseconds(5000);
  return t;
}

// One JSON-RPC call with `params_json` (a JSON array text) to the engine on `port`.
inline std::expected<support::http::Response, support::http::HttpError> rpc(std::uint16_t port,
                                                                            const std::string& method,
                                                                            const std::string& params_json) {
  const std::string body =
      R"({"id":"t","jsonrpc":"2.0","method":")" + method + R"(","params":)" + params_json + "}";
  support::http::Client client(support::http::ClientOptions{.timeout = std::chrono::milliseconds(3000)});
  support::http::Request request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/jsonrpc";
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = support::http::bytes_of(body);
  return client.send(request);
}

inline std::string body_of(const support::http::Response& r) {
  return std::string(r.body.begin(), r.body.end());
}

// Polls `condition` every 20 ms for up to `limit`.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// The NUL-separated command line of a process.
inline std::string proc_cmdline(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tessora::aria2::test
