/*
 * Turns a URL, or the folder that holds a path, into a URI and launches its default handler. Both
 * public methods end in launch, which hops to the main thread and brings GIO's error text back to
 * the caller.
 */
#include "linux/launch_opener.hpp"

#include <gio/gio.h>

#include "linux/gtk_main.hpp"

namespace tessora::desktop {

namespace {

std::expected<void, std::string> launch(const std::string& uri) {
  // Capturing uri by reference works because call_on_main returns the lambda's result, so the
  // string outlives the launch.
  return call_on_main([&uri]() -> std::expected<void, std::string> {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
    std::string text = error != nullptr ? error->message : "cannot open " + uri;
    if (error != nullptr) g_error_free(error);
    return std::unexpected(std::move(text));
  });
}

}  // namespace

std::expected<void, std::string> LaunchOpener::open_url(std::string_view url) {
  return launch(std::string(url));
}

std::expected<void, std::string> LaunchOpener::reveal_item(const std::filesystem::path& path) {
  if (!path.is_absolute()) return std::unexpected(std::string("the path is not absolute"));
  gchar* uri = g_filename_to_uri(path.parent_path().c_str(), nullptr, nullptr);
  if (uri == nullptr) return std::unexpected(std::string("the path cannot be shown"));
  std::string text(uri);
  g_free(uri);
  return launch(text);
}

}  // namespace tessora::desktop
