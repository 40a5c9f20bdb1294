/*
 * Stores what the window, tray and opener were asked to do, each object under its own mutex, so
 * that a test can read it back from another thread. Getters return by value, which keeps guarded
 * data from being used after the lock is released. Process control passes an exit code from the
 * requesting thread to a waiting one. The spawner keeps no state and searches the real file
 * system.
 */
#include "shell/platform/headless.hpp"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace tessora::shell::platform {

void HeadlessWindow::show() {
  std::lock_guard lock(mutex_);
  visible_ = true;
}
void HeadlessWindow::show_and_focus() {
  // No lock is taken here, because show() locks mutex_ and a std::mutex must not be locked twice
  // by one thread.
  show();
}
void HeadlessWindow::hide() {
  std::lock_guard lock(mutex_);
  visible_ = false;
}
bool HeadlessWindow::visible() const {
  std::lock_guard lock(mutex_);
  return visible_;
}

Window& HeadlessWindowFactory::build(const WindowSpec& spec) {
  {
    std::lock_guard lock(mutex_);
    spec_ = spec;
  }
  window_.show();
  // The window is a member, so the reference lasts as long as the factory, and a second build
  // returns the same window with a new spec.
  return window_;
}
std::optional<WindowSpec> HeadlessWindowFactory::spec() const {
  std::lock_guard lock(mutex_);
  return spec_;
}

std::expected<void, std::string> HeadlessTray::build(std::string_view quit_label) {
  std::lock_guard lock(mutex_);
  built_ = true;
  label_ = quit_label;
  return {};
}
bool HeadlessTray::exists() const {
  std::lock_guard lock(mutex_);
  return built_;
}
std::expected<void, std::string> HeadlessTray::set_menu(std::string_view quit_label) {
  std::lock_guard lock(mutex_);
  label_ = quit_label;
  return {};
}
std::string HeadlessTray::quit_label() const {
  std::lock_guard lock(mutex_);
  return label_;
}

std::expected<void, std::string> RecordingOpener::open_url(std::string_view url) {
  std::lock_guard lock(mutex_);
  opened_.emplace_back(url);
  return {};
}
std::expected<void, std::string> RecordingOpener::reveal_item(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  opened_.push_back(path.string());
  return {};
}
std::vector<std::string> RecordingOpener::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

void WaitingProcessControl::request_exit(int code) {
  std::lock_guard lock(mutex_);
  // The first request wins: restart() after request_exit(3) leaves the code at 3.
  if (!code_) code_ = code;
  changed_.notify_all();
}
int WaitingProcessControl::wait() {
  std::unique_lock lock(mutex_);
  // The predicate covers a request made before the wait began, as well as spurious wake-ups.
  changed_.wait(lock, [&] { return code_.has_value(); });
  return *code_;
}

std::expected<std::filesystem::path, std::string> SearchingSpawner::program_path(
    std::string_view name) const {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const auto beside = self.parent_path() / name;
    if (::access(beside.c_str(), X_OK) == 0) return beside;
  }
  if (const char* path = std::getenv("PATH")) {
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
      // Empty and relative entries are skipped, since they would depend on the working directory.
      if (dir.empty() || dir.front() != '/') continue;
      const auto candidate = std::filesystem::path(dir) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return std::unexpected("program " + std::string(name) + " not found beside the executable or on PATH");
}

}  // namespace tessora::shell::platform
