// Window-less platform parts for the test host: a window and tray that only remember their state, dialogs
// that are always cancelled, notifications that are never permitted, an opener that records what it was
// asked to open, process control that hands the exit request to a waiting thread, and the spawner that looks
// a program up beside the executable first, then on PATH.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/platform/platform.hpp"

namespace tessora::shell::platform {

class HeadlessWindow final : public Window {
 public:
  void show() override;
  void show_and_focus() override;
  void hide() override;
  void start_dragging() override {}
  void open_devtools() override {}
  [[nodiscard]] bool visible() const;

 private:
  mutable std::mutex mutex_;
  bool visible_ = false;
};

class HeadlessWindowFactory final : public WindowFactory {
 public:
  [[nodiscard]] Window& build(const WindowSpec& spec) override;
  [[nodiscard]] std::optional<WindowSpec> spec() const;

 private:
  mutable std::mutex mutex_;
  HeadlessWindow window_;
  std::optional<WindowSpec> spec_;
};

class HeadlessTray final : public Tray {
 public:
  [[nodiscard]] std::expected<void, std::string> build(std::string_view quit_label) override;
  [[nodiscard]] bool exists() const override;
  [[nodiscard]] std::expected<void, std::string> set_menu(std::string_view quit_label) override;
  // The label of the item "quit"; empty before build().
  [[nodiscard]] std::string quit_label() const;

 private:
  mutable std::mutex mutex_;
  bool built_ = false;
  std::string label_;
};

class HeadlessDialogs final : public Dialogs {
 public:
  [[nodiscard]] std::optional<std::vector<std::string>> open(const OpenDialogOptions&) override {
    return std::nullopt;
  }
};

class HeadlessNotifications final : public Notifications {
 public:
  [[nodiscard]] bool permission_granted() override { return false; }
  [[nodiscard]] NotificationPermission request_permission() override {
    return NotificationPermission::Denied;
  }
  [[nodiscard]] std::expected<void, std::string> send(std::string_view, std::string_view) override {
    return std::unexpected(std::string("notifications are not permitted"));
  }
};

class RecordingOpener final : public Opener {
 public:
  [[nodiscard]] std::expected<void, std::string> open_url(std::string_view url) override;
  [[nodiscard]] std::expected<void, std::string> reveal_item(const std::filesystem::path& path) override;
  [[nodiscard]] std::vector<std::string> opened() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
};

class WaitingProcessControl final : public ProcessControl {
 public:
  void request_exit(int code) override;
  void restart() override { request_exit(0); }
  // Blocks until an exit was requested; its code.
  [[nodiscard]] int wait();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<int> code_;
};

class SearchingSpawner final : public Spawner {
 public:
  [[nodiscard]] std::expected<std::filesystem::path, std::string> program_path(
      std::string_view name) const override;
};

}  // namespace tessora::shell::platform
