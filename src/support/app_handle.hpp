// The application handle: what core modules may ask of the desktop shell about where things are.
//
// The shell implements it once at set-up; tests implement it with temporary folders and fake programs.
// It owns no state of the core and never creates anything: callers decide what to create. The window part
// (developer tools) is handed to the shell, which carries it out on the GTK main thread.
//
// Thread safety: implementations are safe to call from any thread at the same time.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tessora::support {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // The per-user application data directory (it may not exist yet), or the shell's error text when the
  // directory cannot be named.
  [[nodiscard]] virtual std::expected<std::filesystem::path, std::string> app_data_dir() const = 0;

  // Path of the external program `name` shipped with the application ("aria2c"), or an error text when it
  // cannot be found.
  [[nodiscard]] virtual std::expected<std::filesystem::path, std::string> sidecar_path(
      std::string_view name) const = 0;

  // Opens the developer tools of the web view in the window labelled `label`, on the window's own thread.
  // Returns false when no such window exists. The default has no windows (hosts without a shell).
  [[nodiscard]] virtual bool open_devtools(std::string_view label) const {
    (void)label;
    return false;
  }
};

}  // namespace tessora::support
