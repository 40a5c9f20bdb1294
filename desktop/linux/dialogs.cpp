/*
 * Lets a worker thread ask the user for files or folders and wait for the answer. The chooser is
 * built and shown in work queued to the main thread, while the worker blocks on a future. The
 * promise behind that future sits in a shared PendingOpen, which the chooser also holds, so the
 * response handler can fulfil it and wake the worker.
 */
#include "linux/dialogs.hpp"

#include <future>
#include <memory>
#include <optional>

#include "linux/gtk_main.hpp"
#include "support/log.hpp"

namespace tessora::desktop {
namespace {

constexpr std::string_view kTarget = "tessora::dialog";

using Answer = std::optional<std::vector<std::string>>;

// Lives as long as the chooser; answers none if the chooser goes without a response (the loop ended).
struct PendingOpen {
  std::promise<Answer> answer;
  bool answered = false;
  ~PendingOpen() {
    if (!answered) answer.set_value(std::nullopt);
  }
  void give(Answer a) {
    // A promise accepts one value and throws on a second, so later answers are ignored.
    if (answered) return;
    answered = true;
    answer.set_value(std::move(a));
  }
};

Answer chosen_paths(GtkFileChooser* chooser) {
  std::vector<std::string> paths;
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* it = names; it != nullptr; it = it->next) {
    paths.emplace_back(static_cast<const char*>(it->data));
  }
  // The list and its strings belong to the caller, so both are freed once the paths are copied.
  g_slist_free_full(names, g_free);
  // An accepted response without names counts as none, so a returned list has at least one path.
  if (paths.empty()) return std::nullopt;
  return paths;
}

// Any response but accept, such as cancel or closing the window, answers none. The idle callback
// drops the reference that `build_open_chooser` returned.
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<PendingOpen*>(data);
  pending->give(response == GTK_RESPONSE_ACCEPT ? chosen_paths(GTK_FILE_CHOOSER(dialog)) : std::nullopt);
  // Dropped once the response signal is over.
  g_idle_add(
      [](gpointer d) -> gboolean {
        g_object_unref(d);
        return G_SOURCE_REMOVE;
      },
      dialog);
}

}  // namespace

GtkFileChooserNative* build_open_chooser(const shell::platform::OpenDialogOptions& options,
                                         GtkWindow* parent) {
  const GtkFileChooserAction action =
      options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* native = gtk_file_chooser_native_new(
      options.title.empty() ? nullptr : options.title.c_str(), parent, action, nullptr, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(native);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, options.multiple ? TRUE : FALSE);
  // When the option is unset, GTK's own default stays in force.
  if (options.can_create_directories) {
    gtk_file_chooser_set_create_folders(chooser, *options.can_create_directories ? TRUE : FALSE);
  }
  for (const auto& f : options.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) {
      // "png" becomes "*.png"; "*" stays as it is, because "*.*" would miss names without a dot.
      gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : ("*." + ext).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  if (!options.default_path.empty()) {
    std::error_code ec;
    // For /home/a/notes.txt this gives /home/a, even if the file does not exist yet. If the parent
    // is no folder either, GTK picks the place.
    const auto folder = std::filesystem::is_directory(options.default_path, ec)
                            ? options.default_path
                            : options.default_path.parent_path();
    if (std::filesystem::is_directory(folder, ec))
      gtk_file_chooser_set_current_folder(chooser, folder.c_str());
  }
  return native;
}

std::optional<std::vector<std::string>> GtkDialogs::open(const shell::platform::OpenDialogOptions& options) {
  if (is_main_thread()) {
    log::error(kTarget, "the open dialog was asked for on the main thread; answering none");
    return std::nullopt;
  }
  // Shared with the queued work, so the answer comes (as none) even if that work is dropped unrun.
  auto pending = std::make_shared<PendingOpen>();
  std::future<Answer> answer = pending->answer.get_future();
  on_main([parent = parent_, options, pending] {
    GtkFileChooserNative* native = build_open_chooser(options, parent ? parent() : nullptr);
    // The chooser owns a heap copy of the shared pointer, which keeps the raw pointer given to the
    // signal below valid for as long as the chooser lives.
    g_object_set_data_full(G_OBJECT(native), "tessora-pending-open",
                           new std::shared_ptr<PendingOpen>(pending),
                           [](gpointer d) { delete static_cast<std::shared_ptr<PendingOpen>*>(d); });
    g_signal_connect(native, "response", G_CALLBACK(on_response), pending.get());
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  });
  return answer.get();
}

}  // namespace tessora::desktop
