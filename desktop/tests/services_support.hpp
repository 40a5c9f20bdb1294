// Helpers of the services' tests: turning the main loop until something happened, and a D-Bus service that
// a test owns on the private session bus, answering on a thread of its own so calls made from the main
// thread (synchronous ones included) get their answers.
#pragma once

#include <gio/gio.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace tessora::desktop::test {

// Iterates the default main context until `done()` holds; false when it still does not after a generous
// bound (a hang guard, not a speed check).
inline bool run_main_until(const std::function<bool()>& done) {
  const gint64 give_up = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
  while (!done()) {
    if (g_get_monotonic_time() > give_up) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

// Owns `bus_name` on the session bus and serves one interface at `object_path`. `handler` answers every
// method call (on the service's thread): the reply parameters, or nullptr for an empty reply.
class FakeBusService {
 public:
  using Handler = std::function<GVariant*(const std::string& method, GVariant* parameters)>;

  FakeBusService(std::string bus_name, std::string object_path, std::string introspection_xml,
                 Handler handler)
      : bus_name_(std::move(bus_name)),
        object_path_(std::move(object_path)),
        xml_(std::move(introspection_xml)),
        handler_(std::move(handler)) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    started_.wait(lock, [this] { return start_done_; });
  }
  ~FakeBusService() {
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  FakeBusService(const FakeBusService&) = delete;
  FakeBusService& operator=(const FakeBusService&) = delete;

  // True once the name is owned and the object registered.
  [[nodiscard]] bool ready() const { return ready_; }

 private:
  void serve() {
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    GDBusConnection* connection = nullptr;
    guint registration = 0;
    if (address != nullptr) {
      connection = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(address);
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml_.c_str(), &error);
    if (connection != nullptr && node != nullptr) {
      static const GDBusInterfaceVTable vtable = {
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
            GVariant* reply = static_cast<FakeBusService*>(self)->handler_(method, parameters);
            g_dbus_method_invocation_return_value(invocation, reply);
          },
          nullptr,
          nullptr,
          {}};
      registration = g_dbus_connection_register_object(connection, object_path_.c_str(), node->interfaces[0],
                                                       &vtable, this, nullptr, &error);
      GVariant* owned = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", bus_name_.c_str(), 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
          nullptr, &error);
      if (owned != nullptr) {
        guint32 code = 0;
        g_variant_get(owned, "(u)", &code);
        ready_ = registration != 0 && code == 1;
        g_variant_unref(owned);
      }
    }
    if (error != nullptr) g_error_free(error);
    {
      std::lock_guard lock(mutex_);
      start_done_ = true;
    }
    started_.notify_all();
    g_main_loop_run(loop_);
    if (registration != 0) g_dbus_connection_unregister_object(connection, registration);
    if (node != nullptr) g_dbus_node_info_unref(node);
    if (connection != nullptr) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_main_context_pop_thread_default(context_);
  }

  std::string bus_name_;
  std::string object_path_;
  std::string xml_;
  Handler handler_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  bool ready_ = false;
  std::mutex mutex_;
  std::condition_variable started_;
  bool start_done_ = false;
  std::thread thread_;
};

}  // namespace tessora::desktop::test
