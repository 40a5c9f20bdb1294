// A dispatcher over real pools and a temporary folder, for the command tests.
#pragma once

#include <stdlib.h>

#include <asio/thread_pool.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "commands/dispatcher.hpp"
#include "commands/frame.hpp"
#include "common/temp_dir.hpp"
#include "support/app_handle.hpp"

namespace tessora::commands::test {

using tessora::test::TempDir;

// An application handle with a data folder and, optionally, a "main" window that counts devtools openings.
class TestApp final : public support::AppHandle {
 public:
  explicit TestApp(std::filesystem::path data_dir, bool has_main_window = true)
      : data_dir_(std::move(data_dir)), has_main_(has_main_window) {}
  std::expected<std::filesystem::path, std::string> app_data_dir() const override { return data_dir_; }
  std::expected<std::filesystem::path, std::string> sidecar_path(std::string_view) const override {
    return std::unexpected(std::string("no sidecar in tests"));
  }
  bool open_devtools(std::string_view label) const override {
    if (!has_main_ || label != "main") return false;
    ++devtools_opened_;
    return true;
  }
  [[nodiscard]] int devtools_opened() const { return devtools_opened_; }

 private:
  std::filesystem::path data_dir_;
  bool has_main_;
  mutable std::atomic<int> devtools_opened_{0};
};

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Owns the pools; the dispatcher is rebuilt with extra services by tests that need them.
struct CommandHost {
  explicit CommandHost(bool has_main_window = true)
      : app(std::make_shared<TestApp>(dir.path(), has_main_window)) {}
  ~CommandHost() {
    workers.join();
    blocking.join();
    bulk.join();
  }

  [[nodiscard]] Services services() {
    Services s;
    s.app = app;
    s.workers = workers.get_executor();
    s.blocking = blocking.get_executor();
    s.bulk = bulk.get_executor();
    return s;
  }

  TempDir dir;
  std::shared_ptr<TestApp> app;
  asio::thread_pool workers{2};
  asio::thread_pool blocking{2};
  asio::thread_pool bulk{2};
};

}  // namespace tessora::commands::test
