/*
 * Checks sending desktop notifications over D-Bus, first with no server on the session bus and
 * then with a fake one. The fake claims the well-known notification name, answers the calls and
 * records each Notify, and the test then reads the record back. The client is created after the
 * fake reports ready, so that it finds a server to talk to.
 */
#include "linux/notifications.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "services_support.hpp"

namespace tessora::desktop {
namespace {

constexpr const char* kNotificationsXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

struct Shown {
  std::string app_name;
  std::string summary;
  std::string body;
};

// A notification server on the test's own session bus that remembers what it was asked to show.
class FakeNotificationServer {
 public:
  // Answers by method name and returns null where there is no value to give. Replies must match
  // the out types in the XML above, such as four strings for the server information.
  FakeNotificationServer()
      : service_("org.freedesktop.Notifications", "/org/freedesktop/Notifications", kNotificationsXml,
                 [this](const std::string& method, GVariant* parameters) -> GVariant* {
                   if (method == "GetServerInformation")
                     return g_variant_new("(ssss)", "fake", "test", "1", "1.2");
                   if (method == "GetCapabilities") return g_variant_new_parsed("(['body'],)");
                   if (method != "Notify") return nullptr;
                   const gchar* app = nullptr;
                   const gchar* summary = nullptr;
                   const gchar* body = nullptr;
                   // `&s` lends pointers into `parameters` without copying, and null skips a
                   // value: here the replaced id, the icon, the actions, the hints and the
                   // timeout. The strings are copied into the record before the handler returns.
                   g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, nullptr, nullptr, &summary, &body,
                                 nullptr, nullptr, nullptr);
                   std::lock_guard lock(mutex_);
                   shown_.push_back({app, summary, body});
                   // The count after adding serves as the id, so the first notification gets 1 and
                   // the second 2, never 0.
                   return g_variant_new("(u)", static_cast<guint32>(shown_.size()));
                 }) {}

  [[nodiscard]] bool ready() const { return service_.ready(); }
  // Hands out a copy made under the lock, so a test can look through it while the server may still
  // be recording.
  [[nodiscard]] std::vector<Shown> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  std::mutex mutex_;
  std::vector<Shown> shown_;
  // Declared last so that the mutex and the list exist before the service can call the handler,
  // and so that the service is destroyed before them.
  test::FakeBusService service_;
};

TEST(NotificationsTest, WithoutAServerNothingIsPermittedAndSendingFails) {
  LibnotifyNotifications notifications;
  EXPECT_FALSE(notifications.permission_granted());
  EXPECT_EQ(notifications.request_permission(), shell::platform::NotificationPermission::Denied);
  const auto sent = notifications.send("Upload completed", "All files were uploaded");
  // Sending reports the failure as an error value; the part after the fixed prefix is left open by
  // the check.
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().starts_with("notification not shown: ")) << sent.error();
}

TEST(NotificationsTest, TheServerReceivesTitleBodyAndTheApplicationName) {
  FakeNotificationServer server;
  ASSERT_TRUE(server.ready());
  LibnotifyNotifications notifications;
  EXPECT_TRUE(notifications.permission_granted());
  EXPECT_EQ(notifications.request_permission(), shell::platform::NotificationPermission::Granted);
  // The title is not ASCII and the body holds markup; both must arrive unchanged, with the tags
  // neither removed nor escaped. The second message shows that an empty body is accepted.
  ASSERT_TRUE(notifications.send("上传完成", "All files <b>were</b> uploaded").has_value());
  ASSERT_TRUE(notifications.send("Download completed", "").has_value());
  const auto shown = server.shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].app_name, "Tessora");
  EXPECT_EQ(shown[0].summary, "上传完成");
  EXPECT_EQ(shown[0].body, "All files <b>were</b> uploaded");
  EXPECT_EQ(shown[1].summary, "Download completed");
  EXPECT_EQ(shown[1].body, "");
}

}  // namespace
}  // namespace tessora::desktop
