// A command dispatcher with nothing managed, for tests of the bridge router and its transports.
#pragma once

#include <asio/thread_pool.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "commands/dispatcher.hpp"
#include "support/app_handle.hpp"

namespace tessora::shell::test_support {

struct NoApp final : support::AppHandle {
  std::expected<std::filesystem::path, std::string> app_data_dir() const override { return "/nonexistent"; }
  std::expected<std::filesystem::path, std::string> sidecar_path(std::string_view) const override {
    return std::unexpected(std::string("none"));
  }
};

// Owns the pools; `dispatcher` is valid while the fixture lives.
struct BareDispatcher {
  asio::thread_pool workers{2}, blocking{2};
  std::shared_ptr<const commands::Dispatcher> dispatcher = make();

 private:
  std::shared_ptr<const commands::Dispatcher> make() {
    commands::Services services;
    services.app = std::make_shared<NoApp>();
    services.workers = workers.get_executor();
    services.blocking = blocking.get_executor();
    return std::make_shared<const commands::Dispatcher>(std::move(services));
  }
};

}  // namespace tessora::shell::test_support
