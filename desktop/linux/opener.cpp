/*
 * Hands web and mail addresses to the default handler and shows files in the file manager. An
 * address passes the scheme and control character check first, then has its scheme lowered and is
 * launched. A path is checked, turned into a file URI and sent over the session bus; if that call
 * fails, the item's folder is opened with xdg-open instead. Failures come back as text, with both
 * causes joined when the two ways fail.
 */
#include "linux/opener.hpp"

#include <gio/gio.h>

#include <array>
#include <string>

#include "support/log.hpp"
#include "support/paths.hpp"

namespace tessora::desktop {
namespace {

constexpr std::string_view kTarget = "tessora::opener";
constexpr int kFileManagerTimeoutMs = 10000;

bool has_scheme(std::string_view url, std::string_view scheme) {
  if (url.size() <= scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const char c = url[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != scheme[i]) return false;
  }
  return true;
}

// Takes ownership of `error` and frees it after copying its text, so a caller must not use it
// afterwards; null gives the fallback.
std::string take_error(GError* error, std::string_view fallback) {
  std::string text = error != nullptr ? error->message : std::string(fallback);
  if (error != nullptr) g_error_free(error);
  return text;
}

std::expected<std::string, std::string> file_uri(const std::filesystem::path& path) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (uri == nullptr) return std::unexpected(take_error(error, "not a file name"));
  std::string out(uri);
  g_free(uri);
  return out;
}

std::expected<void, std::string> show_in_file_manager(const std::string& uri) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) return std::unexpected(take_error(error, "no session bus"));
  // The "^as" format reads strings up to a null pointer, hence the extra last element.
  const std::array<const gchar*, 2> uris = {uri.c_str(), nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris.data(), ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
      kFileManagerTimeoutMs, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) return std::unexpected(take_error(error, "no answer"));
  g_variant_unref(reply);
  return {};
}

std::expected<void, std::string> open_folder(const std::string& folder_uri) {
  std::array<gchar*, 3> argv = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(folder_uri.c_str()),
                                nullptr};
  GError* error = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib forks twice, so the launcher is never left a zombie.
  if (!g_spawn_async(nullptr, argv.data(), nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr,
                     nullptr, nullptr, &error)) {
    return std::unexpected(take_error(error, "xdg-open could not be started"));
  }
  return {};
}

}  // namespace

bool is_openable_address(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return has_scheme(url, "http://") || has_scheme(url, "https://") || has_scheme(url, "mailto:");
}

std::expected<void, std::string> DesktopOpener::open_url(std::string_view url) {
  if (!is_openable_address(url))
    return std::unexpected(std::string("only http, https and mailto addresses can be opened"));
  // The handler is looked up by scheme, so hand it on in lower case ("HTTP:" finds the http handler).
  std::string address(url);
  for (char& c : address) {
    if (c == ':') break;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) {
    return std::unexpected("cannot open the address: " + take_error(error, "no handler"));
  }
  return {};
}

std::expected<void, std::string> DesktopOpener::reveal_item(const std::filesystem::path& path) {
  if (!path.is_absolute() || support::holds_nul(path.native())) {
    return std::unexpected(std::string("path must be absolute"));
  }
  std::error_code ec;
  // symlink_status does not follow a link, so a link whose target is gone still counts as an item
  // to show.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    return std::unexpected("no such file or folder: " + path.string());
  }
  auto uri = file_uri(path);
  if (!uri) return std::unexpected("cannot show " + path.string() + ": " + uri.error());
  auto shown = show_in_file_manager(*uri);
  if (shown) return {};
  log::info(kTarget, "no file manager answered ({}); opening the folder instead", shown.error());
  // For "/home/u/x.txt" this is the URI of "/home/u": the fallback opens the folder without
  // selecting the item.
  auto folder = file_uri(path.parent_path());
  if (!folder) return std::unexpected("cannot show " + path.string() + ": " + folder.error());
  if (auto opened = open_folder(*folder); !opened) {
    return std::unexpected("cannot show " + path.string() + ": " + shown.error() + "; " + opened.error());
  }
  return {};
}

}  // namespace tessora::desktop
