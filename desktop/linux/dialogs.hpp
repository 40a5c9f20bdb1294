// The open dialog: a GtkFileChooserNative (the desktop portal's chooser where GTK uses one), modal over the
// main window, built and run on the GTK main thread while the calling worker waits for the answer.
//
// Options: `directory` chooses folders, `multiple` allows several, `title`, `filters` (each extension as
// the pattern "*.<ext>"), `default_path` (the folder to open at; a file's own folder), and
// `can_create_directories`. Only local files are offered, answered as absolute paths.
//
// Thread safety: `open` is called from a worker; called on the main thread it would block the loop, so it
// is refused there (answers none and logs why).
#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "shell/platform/platform.hpp"

namespace tessora::desktop {

// The chooser for `options`, not shown yet, transient for `parent` (may be null). Main thread only; the
// caller owns the reference.
[[nodiscard]] GtkFileChooserNative* build_open_chooser(const shell::platform::OpenDialogOptions& options,
                                                       GtkWindow* parent);

class GtkDialogs final : public shell::platform::Dialogs {
 public:
  // `parent` answers the main window (or null before it exists); it is called on the main thread.
  explicit GtkDialogs(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}

  [[nodiscard]] std::optional<std::vector<std::string>> open(
      const shell::platform::OpenDialogOptions& options) override;

 private:
  std::function<GtkWindow*()> parent_;
};

}  // namespace tessora::desktop
