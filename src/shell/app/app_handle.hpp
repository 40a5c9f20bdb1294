// The core's application handle over the platform parts: the data directory from Paths, the shipped
// programs from the Spawner, the developer tools of the window "main".
//
// Thread safety: as the platform parts it forwards to; the window is set once during set-up.
#pragma once

#include <atomic>

#include "shell/platform/platform.hpp"
#include "support/app_handle.hpp"

namespace tessora::shell::app {

class ShellAppHandle final : public support::AppHandle {
 public:
  // REQUIRES: both outlive the handle.
  ShellAppHandle(const platform::Paths& paths, const platform::Spawner& spawner)
      : paths_(paths), spawner_(spawner) {}

  [[nodiscard]] std::expected<std::filesystem::path, std::string> app_data_dir() const override {
    return paths_.app_data_dir();
  }
  [[nodiscard]] std::expected<std::filesystem::path, std::string> sidecar_path(
      std::string_view name) const override {
    return spawner_.program_path(name);
  }
  [[nodiscard]] bool open_devtools(std::string_view label) const override {
    platform::Window* window = window_.load();
    if (label != "main" || window == nullptr) return false;
    window->open_devtools();
    return true;
  }
  // The window "main", once built. REQUIRES: it outlives the handle.
  void set_main_window(platform::Window* window) { window_.store(window); }

 private:
  const platform::Paths& paths_;
  const platform::Spawner& spawner_;
  std::atomic<platform::Window*> window_{nullptr};
};

}  // namespace tessora::shell::app
