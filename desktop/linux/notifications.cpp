/*
 * Talks to the session's notification server through libnotify, both to show a message and to
 * learn whether that is possible. Permission is not stored: each check asks the server for its
 * details again, so the answer follows a server that starts or stops while the program runs.
 */
#include "linux/notifications.hpp"

#include <libnotify/notify.h>

#include <string>

namespace tessora::desktop {

LibnotifyNotifications::LibnotifyNotifications() {
  if (!notify_is_initted()) notify_init(kNotificationAppName);
}

LibnotifyNotifications::~LibnotifyNotifications() {
  if (notify_is_initted()) notify_uninit();
}

bool LibnotifyNotifications::permission_granted() {
  std::lock_guard lock(mutex_);
  char* name = nullptr;
  const bool answered = notify_get_server_info(&name, nullptr, nullptr, nullptr) != FALSE;
  g_free(name);
  return answered;
}

shell::platform::NotificationPermission LibnotifyNotifications::request_permission() {
  // Takes no lock itself: permission_granted locks mutex_, which is not recursive.
  return permission_granted() ? shell::platform::NotificationPermission::Granted
                              : shell::platform::NotificationPermission::Denied;
}

std::expected<void, std::string> LibnotifyNotifications::send(std::string_view title, std::string_view body) {
  std::lock_guard lock(mutex_);
  // libnotify reads NUL-terminated strings, which a string_view does not promise, so both texts
  // are copied.
  const std::string summary(title);
  const std::string text(body);
  NotifyNotification* n = notify_notification_new(summary.c_str(), text.c_str(), nullptr);
  GError* error = nullptr;
  const bool shown = notify_notification_show(n, &error) != FALSE;
  g_object_unref(n);
  if (shown) return {};
  std::string message = error != nullptr ? error->message : "the notification server did not answer";
  if (error != nullptr) g_error_free(error);
  return std::unexpected("notification not shown: " + message);
}

}  // namespace tessora::desktop
