/*
 * Drives the drag-out operation on a real display with real files. The fixture makes the files, an
 * icon and shown windows, then calls the operation from a worker thread while the test thread
 * turns the main loop, and the tests compare the reply's status and body. Refusals are expected as
 * status 400 with a JSON-quoted message. The successful drag presses, moves and releases the
 * pointer through xdotool, and a second window collects the URIs dropped on it, so the order
 * press, start, move, release matters.
 */
#include "linux/drag_out.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.hpp"
#include "services_support.hpp"
#include "support/json.hpp"

namespace tessora::desktop {
namespace {

namespace fs = std::filesystem;

class DragOutTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Neither the accessibility bridge nor dconf: their bus helpers would outlive the test's session bus
    // and hold its output open.
    g_setenv("NO_AT_BRIDGE", "1", TRUE);
    g_setenv("GSETTINGS_BACKEND", "memory", TRUE);
    // The environment has to be set before this call, because GTK reads it once it starts up.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }

  void SetUp() override {
    std::ofstream(dir_.path() / "a.txt") << "a";
    // The space in this name shows percent-encoding at work: the drop test expects it back as
    // b%20c.mp4.
    std::ofstream(dir_.path() / "b c.mp4") << "b";
    icon_ = dir_.path() / "icon.png";
    // A 1x1 transparent PNG, as the interface writes its placeholder.
    static const unsigned char png[] = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
        0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00,
        0x00, 0x00, 0x0a, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01,
        0x0d, 0x0a, 0x2d, 0xb4, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    std::ofstream(icon_, std::ios::binary).write(reinterpret_cast<const char*>(png), sizeof png);
  }
  void TearDown() override {
    // Destroying a top-level window destroys the area inside it too, so the list holds windows and
    // not areas.
    for (GtkWidget* w : windows_) gtk_widget_destroy(w);
  }

  // A shown top-level window at (x, y) holding one drawing area; answers the area.
  GtkWidget* window_at(int x, int y) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
    gtk_window_move(GTK_WINDOW(window), x, y);
    GtkWidget* area = gtk_drawing_area_new();
    gtk_container_add(GTK_CONTAINER(window), area);
    gtk_widget_show_all(window);
    windows_.push_back(window);
    // Showing a window takes effect only as the loop turns. Without this wait a test could press
    // or drop where nothing is on screen yet.
    EXPECT_TRUE(test::run_main_until([&] { return gtk_widget_get_mapped(area); }));
    return area;
  }

  // Goes through the JSON writer, so paths are escaped properly. The refusal test writes its
  // bodies by hand instead, since it needs broken ones.
  std::string arguments(const std::vector<std::string>& items) const {
    json::Writer w;
    w.begin_object().key("items").begin_array();
    for (const auto& item : items) w.string(item);
    w.end_array().key("icon").string(icon_.string()).end_object();
    return w.take();
  }

  // The operation's reply, called from a worker while the main loop turns.
  static shell::bridge::Reply call_start_drag(GtkWidget* source, const std::string& args) {
    shell::bridge::OperationTable table;
    add_drag_operations(table, [source] { return source; });
    // No test accepts this start value, so a reply that was never filled in cannot pass for a
    // result.
    shell::bridge::Reply reply{500, "", ""};
    std::atomic<bool> done{false};
    std::jthread worker([&] {
      reply = table.at("shell.drag.startDrag")(shell::bridge::Request{"shell.drag.startDrag", {}, args});
      // Set after the reply is assigned: once the main thread reads true, the finished reply is
      // visible to it as well.
      done = true;
    });
    // Joining straight away would keep the main loop still for the whole call. The join that
    // follows is needed because the worker writes to locals of this function.
    EXPECT_TRUE(test::run_main_until([&] { return done.load(); }));
    worker.join();
    return reply;
  }

  tessora::test::TempDir dir_{"drag-"};
  fs::path icon_;
  std::vector<GtkWidget*> windows_;
};

// The argument list borrows the characters of `args` and ends with a null pointer. The spawn waits
// for the program to exit, so those strings outlive their use. A failed assertion here leaves this
// helper but does not stop the calling test.
void xdotool(const std::vector<std::string>& args) {
  std::vector<gchar*> argv = {const_cast<gchar*>("xdotool")};
  for (const auto& a : args) argv.push_back(const_cast<gchar*>(a.c_str()));
  argv.push_back(nullptr);
  gint status = 0;
  ASSERT_TRUE(g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                           nullptr, &status, nullptr));
  ASSERT_EQ(status, 0) << args[0];
}

TEST_F(DragOutTest, BadArgumentsAreRefusedBeforeAnyDrag) {
  const std::string a = (dir_.path() / "a.txt").string();
  const std::string icon = icon_.string();
  const struct {
    std::string args;
    std::string error;
  } cases[] = {
      {"[]", "arguments are not a JSON object"},
      {R"({"icon":")" + icon + "\"}", "items must list at least one path"},
      {R"({"items":[],"icon":")" + icon + "\"}", "items must list at least one path"},
      {R"({"items":")" + a + R"(","icon":")" + icon + "\"}", "items must list at least one path"},
      {R"({"items":[")" + a + "\"]}", "missing text argument `icon`"},
      {R"({"items":["a.txt"],"icon":")" + icon + "\"}", "an item must be absolute: a.txt"},
      {R"({"items":[")" + a + R"(\u0000x"],"icon":")" + icon + "\"}",
       "an item must be absolute: " + a + '\0' + "x"},
      {R"({"items":[7],"icon":")" + icon + "\"}", "an item must be a path text"},
      {R"({"items":[")" + a + R"(","/nonexistent/x.txt"],"icon":")" + icon + "\"}",
       "no such file: /nonexistent/x.txt"},
      {R"({"items":[")" + a + R"("],"icon":"icon.png"})", "the icon must be absolute: icon.png"},
  };
  GtkWidget* source = window_at(0, 0);
  for (const auto& c : cases) {
    const auto reply = call_start_drag(source, c.args);
    EXPECT_EQ(reply.status, 400) << c.args;
    EXPECT_EQ(reply.body, json::quote(c.error)) << c.args;
  }
}

TEST_F(DragOutTest, WithoutAPointerButtonHeldTheDragFails) {
  GtkWidget* source = window_at(0, 0);
  const auto reply = call_start_drag(source, arguments({(dir_.path() / "a.txt").string()}));
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, json::quote(kNoButtonDown));
  // No button is held here either, so this also shows that the missing window is reported ahead of
  // the missing button.
  EXPECT_EQ(call_start_drag(nullptr, arguments({(dir_.path() / "a.txt").string()})).body,
            json::quote("window 'main' not found"));
}

TEST_F(DragOutTest, ADropTargetElsewhereReceivesTheFilesAsUris) {
  GtkWidget* source = window_at(0, 0);
  GtkWidget* target = window_at(400, 0);
  std::vector<std::string> dropped;
  static const GtkTargetEntry uri_list = {const_cast<gchar*>("text/uri-list"), 0, 0};
  // With all defaults on, GTK itself answers the motion, requests the data on a drop and finishes
  // the drag, which leaves the handler with nothing to do but read.
  gtk_drag_dest_set(target, GTK_DEST_DEFAULT_ALL, &uri_list, 1, GDK_ACTION_COPY);
  g_signal_connect(target, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint,
                                  guint, gpointer out) {
                     gchar** uris = gtk_selection_data_get_uris(data);
                     // The list is null when the data holds no URIs; the loop then does nothing,
                     // and g_strfreev accepts null.
                     for (gchar** u = uris; u != nullptr && *u != nullptr; ++u) {
                       static_cast<std::vector<std::string>*>(out)->emplace_back(*u);
                     }
                     g_strfreev(uris);
                   }),
                   &dropped);

  xdotool({"mousemove", "100", "100"});
  xdotool({"mousedown", "1"});
  // Lets GTK handle the press before the drag is asked for; the test above shows that a drag
  // without a held button is refused.
  test::run_main_until([] { return !g_main_context_pending(nullptr); });
  const auto reply = call_start_drag(
      source, arguments({(dir_.path() / "a.txt").string(), (dir_.path() / "b c.mp4").string()}));
  EXPECT_EQ(reply.status, 200) << reply.body;
  // Twenty steps of 20 pixels take the pointer out of the source, which starts at x 0, and into
  // the target, which starts at 400 and is 200 wide by default. The last stop, 500, is its middle.
  for (int x = 120; x <= 500; x += 20) {
    xdotool({"mousemove", std::to_string(x), "100"});
    test::run_main_until([] { return !g_main_context_pending(nullptr); });
  }
  xdotool({"mouseup", "1"});
  // The data arrives through the main loop some time after the release, so the list cannot be read
  // at once.
  EXPECT_TRUE(test::run_main_until([&] { return !dropped.empty(); }));
  const std::string folder = "file://" + dir_.path().string();
  EXPECT_EQ(dropped, (std::vector<std::string>{folder + "/a.txt", folder + "/b%20c.mp4"}));
}

}  // namespace
}  // namespace tessora::desktop
