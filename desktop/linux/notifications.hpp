// Desktop notifications through libnotify, under the application name "Tessora". Permission counts as
// granted while a notification server answers on the session bus; there is no prompt of its own, so a
// request answers the same way.
//
// Thread safety: every member may be called from any thread (calls are serialised; libnotify talks to the
// bus synchronously).
#pragma once

#include <mutex>

#include "shell/platform/platform.hpp"

namespace tessora::desktop {

inline constexpr const char* kNotificationAppName = "Tessora";

class LibnotifyNotifications final : public shell::platform::Notifications {
 public:
  LibnotifyNotifications();
  ~LibnotifyNotifications() override;
  LibnotifyNotifications(const LibnotifyNotifications&) = delete;
  LibnotifyNotifications& operator=(const LibnotifyNotifications&) = delete;

  [[nodiscard]] bool permission_granted() override;
  [[nodiscard]] shell::platform::NotificationPermission request_permission() override;
  [[nodiscard]] std::expected<void, std::string> send(std::string_view title, std::string_view body) override;

 private:
  std::mutex mutex_;
};

}  // namespace tessora::desktop
