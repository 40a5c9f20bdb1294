// Pieces of the tests that run the built program tessora-sync: a display server of the test's own (so a test
// can take it away), the program with a fresh HOME, its engine's JSON-RPC port, and its top-level window seen
// through Xlib the way a window manager would.
#pragma once

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "aria2/aria2_client.hpp"
#include "aria2/leftover_engines.hpp"
#include "common/free_port.hpp"
#include "spawned_process.hpp"
#include "support/http.hpp"

// Last: Xlib defines macros (Bool, None, Status) that clash with names in the headers above. Include this
// header after every other one.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tessora::desktop::test {

// Polls `done` until it holds; false after a generous bound (a hang guard, not a speed check).
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// An Xvfb of the test's own; the server picks a free display number. Ended by pid.
class OwnDisplay {
 public:
  OwnDisplay() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string fd_text = std::to_string(fds[1]);
    std::vector<std::string> args = {"Xvfb",        "-displayfd", fd_text, "-screen", "0",
                                     "1280x800x24", "-nolisten",  "tcp",   "-noreset"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(fds[0]);
      return;
    }
    std::string number;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~OwnDisplay() { stop(); }
  OwnDisplay(const OwnDisplay&) = delete;
  OwnDisplay& operator=(const OwnDisplay&) = delete;

  // ":N", empty when the server did not start.
  [[nodiscard]] const std::string& name() const { return name_; }

  // Ends the server (as the end of a session does) and reaps it.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// tessora-sync with a fresh HOME (shared by the starts of one test) and an engine port of the test's own.
struct ProgramHome {
  std::filesystem::path home;
  std::uint16_t engine_port = tessora::test::free_port();

  [[nodiscard]] std::filesystem::path data_dir() const { return home / ".local/share/cc.tessora.sync"; }
  [[nodiscard]] std::filesystem::path conf_path() const { return data_dir() / aria2::kConfFileName; }
  [[nodiscard]] std::filesystem::path database() const { return data_dir() / "tasks.db"; }

  [[nodiscard]] std::vector<std::string> env(const std::string& display = {}) const {
    // No accessibility bus and no dconf service: helpers GTK would start could outlive the program.
    std::vector<std::string> env = {"HOME=" + home.string(), "LANG=en_US.UTF-8",
                                    "TESSORA_ARIA2_PORT=" + std::to_string(engine_port), "NO_AT_BRIDGE=1",
                                    "GSETTINGS_BACKEND=memory"};
    if (!display.empty()) env.push_back("DISPLAY=" + display);  // before the test's own, so it wins
    return env;
  }

  // Starts the program; `name` keeps the output files of several starts apart.
  [[nodiscard]] std::unique_ptr<SpawnedProcess> start(const std::string& name,
                                                      const std::string& display = {},
                                                      std::vector<std::string> args = {}) const {
    return std::make_unique<SpawnedProcess>(TESSORA_PROGRAM_PATH, std::move(args), env(display),
                                            home / (name + ".out"), home / (name + ".err"));
  }

  // True when the engine on the port answers a request signed with the secret of the newest start.
  [[nodiscard]] bool engine_serves() const {
    std::ifstream in(conf_path());
    std::string line;
    std::getline(in, line);
    if (!line.starts_with("rpc-secret=")) return false;
    const std::string body = R"({"jsonrpc":"2.0","id":"t","method":"aria2.getVersion","params":["token:)" +
                             line.substr(11) + R"("]})";
    support::http::Client client{support::http::ClientOptions{}};
    support::http::Request request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(engine_port) + "/jsonrpc";
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = support::http::bytes_of(body);
    request.timeout = std::chrono::seconds(5);
    auto reply = client.send(request);
    return reply && reply->status == 200 && reply->text().find("\"version\"") != std::string::npos;
  }

  // The engines started for this HOME that still run.
  [[nodiscard]] std::vector<pid_t> engines() const { return aria2::find_leftover_engines(conf_path()); }
};

// Waits until `process` wrote `text` to standard output (or ended).
inline bool wait_for_output(SpawnedProcess& process, const std::string& text) {
  return eventually([&] { return process.out().find(text) != std::string::npos || !process.running(); }) &&
         process.out().find(text) != std::string::npos;
}

// The program's window on an X display, as a window manager sees it.
class XView {
 public:
  explicit XView(const std::string& display = {})
      : display_(XOpenDisplay(display.empty() ? nullptr : display.c_str())) {
    // A window the program destroys between two requests is no failure of the test (Xlib would exit).
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~XView() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  XView(const XView&) = delete;
  XView& operator=(const XView&) = delete;

  [[nodiscard]] Display* display() const { return display_; }

  // The top-level window titled `title` that is at least window-sized (not a tray or tooltip window).
  [[nodiscard]] std::optional<Window> find(const std::string& title = "Tessora") const {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &n))
      return std::nullopt;
    std::optional<Window> found;
    for (unsigned int i = 0; i < n && !found; ++i) {
      char* name = nullptr;
      XWindowAttributes a{};
      if (XFetchName(display_, children[i], &name) && name != nullptr && title == name &&
          XGetWindowAttributes(display_, children[i], &a) && a.width >= 1000 && a.height >= 600) {
        found = children[i];
      }
      if (name != nullptr) XFree(name);
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  [[nodiscard]] bool viewable(Window w) const {
    XWindowAttributes a{};
    return XGetWindowAttributes(display_, w, &a) && a.map_state == IsViewable;
  }

  // True when the input focus is `w` or inside it.
  [[nodiscard]] bool focused(Window w) const {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    while (focus != 0 && focus != PointerRoot) {
      if (focus == w) return true;
      Window root = 0, parent = 0;
      Window* children = nullptr;
      unsigned int n = 0;
      if (!XQueryTree(display_, focus, &root, &parent, &children, &n)) return false;
      if (children != nullptr) XFree(children);
      if (parent == root) return false;
      focus = parent;
    }
    return false;
  }

  // The window manager's close: WM_DELETE_WINDOW.
  void close(Window w) const {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, w, False, NoEventMask, &e);
    XFlush(display_);
  }

  // Takes the screen's system-tray selection, as a tray host does.
  void own_tray_selection() {
    tray_owner_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display_));
    XSetSelectionOwner(display_, XInternAtom(display_, name.c_str(), False), tray_owner_, CurrentTime);
    XSync(display_, False);
  }

  // The window's pixels, and how many different colours they hold.
  struct Shot {
    GdkPixbuf* pixbuf = nullptr;
    std::size_t colours = 0;
  };
  [[nodiscard]] Shot capture(Window w) const {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(display_, w, &a) || a.map_state != IsViewable) return {};
    XImage* image = XGetImage(display_, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (image == nullptr) return {};
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, a.width, a.height);
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    std::set<unsigned long> seen;
    for (int y = 0; y < a.height; ++y) {
      for (int x = 0; x < a.width; ++x) {
        const unsigned long p = XGetPixel(image, x, y);
        if (seen.size() < 4096) seen.insert(p);
        guchar* out = pixels + y * stride + x * 3;
        out[0] = static_cast<guchar>((p & image->red_mask) >> 16);
        out[1] = static_cast<guchar>((p & image->green_mask) >> 8);
        out[2] = static_cast<guchar>(p & image->blue_mask);
      }
    }
    XDestroyImage(image);
    return {pixbuf, seen.size()};
  }

 private:
  Display* display_;
  Window tray_owner_ = 0;
};

}  // namespace tessora::desktop::test
