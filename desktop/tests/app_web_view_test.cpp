// The web view's bridge on a real display: calls from the interface's page through the IPC scheme, refusal
// of pages of any other origin, events into the page with their payload intact, and the navigation lock.
#include "linux/app_web_view.hpp"

#include <asio/thread_pool.hpp>

#include <atomic>
#include <fstream>

#include "common/temp_dir.hpp"
#include "linux/main_window.hpp"
#include "shell/bridge/router.hpp"
#include "shell/grants/bridge_guard.hpp"
#include "shell/ops/app_identity_operations.hpp"
#include "shell/platform/headless.hpp"
#include "shell/router_fixture.hpp"
#include "test_assets.hpp"
#include "web_view_fixture.hpp"

namespace tessora::desktop {
namespace {

using test::run_script;
using test::run_until;

// Records what the shell hands the page before the interface's own entry point is installed, so the
// interface keeps this one.
constexpr const char* kRecorder = R"(
  window.__events = [];
  Object.defineProperty(window, '__tessoraIpc', {
    value: Object.freeze({ emit: (event, payload) => window.__events.push([event, payload]) }),
  });
)";

// Calls `name` like the interface's transport and answers [status, content type, body].
std::string call_script(const std::string& name, const std::string& init = "") {
  return "const r = await fetch('ipc://localhost/' + encodeURIComponent('" + name + "'), " +
         (init.empty()
              ? std::string("{method: 'POST', headers: {'Content-Type': 'application/json'}, body: '{}'}")
              : init) +
         ");\n"
         "return [r.status, r.headers.get('Content-Type'), await r.text()];";
}

class AppWebViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ensure_gtk();
    MainWindowDeps deps;
    deps.assets = &assets_.assets();
    deps.opener = &opener_;
    deps.ipc_workers = pool_.get_executor();
    factory_ = std::make_unique<MainWindowFactory>(std::move(deps));
    auto& window = static_cast<MainWindow&>(factory_->build(shell::platform::WindowSpec{}));
    web_view_ = &window.web_view();
    view_ = WEBKIT_WEB_VIEW(web_view_->widget());
    WebKitUserScript* recorder =
        webkit_user_script_new(kRecorder, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view_), recorder);
    webkit_user_script_unref(recorder);
    webkit_web_view_reload(view_);

    shell::bridge::OperationTable operations;
    shell::ops::add_app_identity_operations(operations);
    // An operation that only counts, to see whether a refused call ran anything.
    operations["shell.app.name"] = [this](const shell::bridge::Request&) {
      ++counted_;
      return shell::bridge::success_json("\"Tessora\"");
    };
    web_view_->set_router(std::make_shared<const shell::bridge::Router>(
        dispatcher_.dispatcher, std::move(operations), shell::grants::bridge_guard()));
    ASSERT_TRUE(test::wait_loaded(view_));
  }
  void TearDown() override {
    factory_.reset();
    test::drain_main_loop();
  }

  std::string script(const std::string& body, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto result = run_script(view_, body, limit);
    return result.json ? *result.json : "error: " + result.error;
  }

  // Shows `html` as a page of `origin` in the view, with the navigation lock out of the way, to check that
  // the bridge refuses such a page on its own.
  void show_foreign_page(const char* html, const char* origin) {
    const guint decide = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
    while (const gulong handler =
               g_signal_handler_find(view_, G_SIGNAL_MATCH_ID, decide, 0, nullptr, nullptr, nullptr)) {
      g_signal_handler_disconnect(view_, handler);
    }
    webkit_web_view_load_html(view_, html, origin);
    ASSERT_TRUE(run_until([&] {
      const char* uri = webkit_web_view_get_uri(view_);
      return !webkit_web_view_is_loading(view_) && uri != nullptr && !is_app_address(uri);
    }));
  }

  test::TestAssets assets_{{{"/index.html",
                             "<!doctype html><html><head><title>Bridge test</title></head>"
                             "<body><div id=\"root\"></div></body></html>"}}};
  asio::thread_pool pool_{2};
  shell::test_support::BareDispatcher dispatcher_;
  shell::platform::RecordingOpener opener_;
  std::atomic<int> counted_{0};
  std::unique_ptr<MainWindowFactory> factory_;
  AppWebView* web_view_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

TEST_F(AppWebViewTest, ThePageCallsCommandsAndShellOperations) {
  EXPECT_EQ(script(call_script("get_subdirs")),
            R"([400,"application/json","\"Command get_subdirs not found\""])");
  EXPECT_EQ(script(call_script("shell.app.version")), R"([200,"application/json","\"0.3.9\""])");
  EXPECT_EQ(script(call_script("shell.app.name")), R"([200,"application/json","\"Tessora\""])");
  EXPECT_EQ(counted_.load(), 1);
  // A shell operation the interface is not granted runs nothing.
  const std::string refused = script(call_script("shell.process.exit"));
  EXPECT_TRUE(refused.starts_with("[400,")) << refused;
}

TEST_F(AppWebViewTest, RawCallsCarryTheirHeadersAndBytes) {
  tessora::test::TempDir dir{"tessora-webview-"};
  const auto file = dir.path() / "naïve file.bin";
  std::ofstream(file, std::ios::binary) << "0123456789";
  // Every byte value once, written into a file of 300 bytes, then read back.
  const std::string body = R"(
    const raw = (name, headers, bytes) => fetch('ipc://localhost/' + name, {method: 'POST',
      headers: {'Content-Type': 'application/octet-stream', path: encodeURIComponent(PATH), ...headers},
      body: bytes});
    const bytes = new Uint8Array(256).map((_, i) => i);
    const written = await raw('write_at_position', {position: '0', size: '300'}, bytes);
    const r = await raw('read_file_binary', {offset: '0', chunk_size: '256'}, new Uint8Array());
    const back = new Uint8Array(await r.arrayBuffer()).slice(21);
    const same = back.length === 256 && bytes.every((b, i) => back[i] === b);
    return [written.status, r.status, r.headers.get('Content-Type'), same];
  )";
  EXPECT_EQ(script("const PATH = '" + file.string() + "';\n" + body),
            R"([200,200,"application/octet-stream",true])");
  EXPECT_EQ(std::filesystem::file_size(file), 300u);
}

TEST_F(AppWebViewTest, ABodyOverTheRequestLimitIsRefusedAndTheViewGoesOn) {
  // One byte over 64 MiB, then a call of the usual size.
  const std::string body = R"(
    const big = new Uint8Array(64 * 1024 * 1024 + 1).fill(0x31);
    const r = await fetch('ipc://localhost/shell.app.name', {method: 'POST',
      headers: {'Content-Type': 'application/json'}, body: big});
    const next = await fetch('ipc://localhost/shell.app.name', {method: 'POST',
      headers: {'Content-Type': 'application/json'}, body: '{}'});
    return [r.status, await r.text(), next.status, await next.text()];
  )";
  // WebKit copies the 64 MiB between its processes before the shell sees a byte: seconds on a quiet
  // machine, minutes beside a loaded one. The limit stays under the test's own 600 s.
  EXPECT_EQ(script(body, std::chrono::minutes(8)),
            R"([400,"\"request body larger than 67108864 bytes\"",200,"\"Tessora\""])");
}

TEST_F(AppWebViewTest, PagesOfOtherOriginsCannotCallTheBridge) {
  struct Case {
    const char* origin;
  };
  for (const Case& c : {Case{"http://127.0.0.1:9/"}, Case{"tessora://localhost.example/"}}) {
    SCOPED_TRACE(c.origin);
    show_foreign_page("<html><body>elsewhere</body></html>", c.origin);
    const std::string answer = script(
        "try { const r = await fetch('ipc://localhost/shell.app.name', {method: 'POST', body: '{}'});"
        " return r.status; } catch (e) { return 'failed'; }");
    EXPECT_TRUE(answer == "403" || answer == "\"failed\"") << answer;
    // Nor does such a page get the shell's events (they carry the user's data).
    ASSERT_TRUE(web_view_->emit("upload-event", R"({"secret":"kept"})"));
    test::drain_main_loop();  // the emit is decided before the script below is sent
    EXPECT_EQ(script("return window.__events.length;"), "0");
  }
  EXPECT_EQ(counted_.load(), 0);
}

TEST_F(AppWebViewTest, EventsReachThePageWithTheirPayloadIntact) {
  const std::string payload =
      R"({"text":"quote \" backslash \\ slash </script> line\u2028sep ünïcödé 中文 😀","list":[1,null,true]})";
  ASSERT_TRUE(web_view_->emit("upload-event", payload));
  ASSERT_TRUE(run_until([&] { return script("return window.__events.length;") == "1"; }));
  EXPECT_EQ(script("return window.__events[0][0];"), "\"upload-event\"");
  EXPECT_EQ(script("return JSON.stringify(window.__events[0][1]) === JSON.stringify(" + payload + ");"),
            "true");
  EXPECT_EQ(
      script("return window.__events[0][1].text === 'quote \" backslash \\\\ slash </script> line\\u2028sep "
             "ünïcödé 中文 😀';"),
      "true");

  // From a worker thread too.
  std::thread([&] {
    ASSERT_TRUE(web_view_->emit("deep-link://new-url", R"(["tessora-sync://show"])"));
  }).join();
  ASSERT_TRUE(run_until([&] { return script("return window.__events.length;") == "2"; }));
  EXPECT_EQ(script("return window.__events[1];"), R"(["deep-link://new-url",["tessora-sync://show"]])");
}

TEST_F(AppWebViewTest, BrowserShortcutsNeverReachThePage) {
  script(
      "window.__keys = []; window.__kept = 'kept';"
      "document.addEventListener('keydown', (e) => window.__keys.push(e.key)); return null;");
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  struct Key {
    guint keyval;
    guint state;
  };
  const Key swallowed[] = {
      {GDK_KEY_F5, 0},                                 // reload
      {GDK_KEY_r, GDK_CONTROL_MASK},                   // reload
      {GDK_KEY_R, GDK_CONTROL_MASK | GDK_SHIFT_MASK},  // reload without cache
      {GDK_KEY_F7, 0},                                 // caret browsing
      {GDK_KEY_F12, 0},                                // developer tools
      {GDK_KEY_I, GDK_CONTROL_MASK | GDK_SHIFT_MASK},  // developer tools
      {GDK_KEY_f, GDK_CONTROL_MASK},                   // find
      {GDK_KEY_p, GDK_CONTROL_MASK},                   // print
      {GDK_KEY_plus, GDK_CONTROL_MASK},                // zoom
      {GDK_KEY_minus, GDK_CONTROL_MASK},               // zoom
      {GDK_KEY_Left, GDK_MOD1_MASK},                   // back
  };
  for (const Key& k : swallowed) test::type_key(GTK_WIDGET(view_), k.keyval, k.state);
  // Ordinary typing and editing keys still arrive.
  test::type_key(GTK_WIDGET(view_), GDK_KEY_a);
  test::type_key(GTK_WIDGET(view_), GDK_KEY_c, GDK_CONTROL_MASK);
  ASSERT_TRUE(
      run_until([&] { return script("return window.__keys.length;") == "2"; }, std::chrono::seconds(20)))
      << script("return window.__keys;");
  EXPECT_EQ(script("return window.__keys;"), R"(["a","c"])");
  EXPECT_EQ(script("return window.__kept;"), "\"kept\"");  // no reload happened
  EXPECT_EQ(webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view_)), FALSE);
}

TEST_F(AppWebViewTest, TheRightButtonOpensNoBrowserMenu) {
  script(
      "window.__menus = 0; document.addEventListener('contextmenu', () => { window.__menus += 1; });"
      "return null;");
  const auto shown_popups = [] {
    int n = 0;
    GList* windows = gtk_window_list_toplevels();
    for (GList* l = windows; l != nullptr; l = l->next) {
      GtkWindow* w = GTK_WINDOW(l->data);
      if (gtk_window_get_window_type(w) == GTK_WINDOW_POPUP && gtk_widget_get_visible(GTK_WIDGET(w))) ++n;
    }
    g_list_free(windows);
    return n;
  };
  const int before = shown_popups();
  test::click_at(GTK_WIDGET(view_), 100, 100, 3);
  ASSERT_TRUE(run_until([&] { return script("return window.__menus;") == "1"; }, std::chrono::seconds(20)));
  script("return null;");  // the view's answer to the click came before this one
  test::drain_main_loop();
  EXPECT_EQ(shown_popups(), before);
}

TEST_F(AppWebViewTest, NavigationStaysOnTheInterfaceAndLinksOpenInTheBrowser) {
  struct Case {
    const char* how;  // page code that leaves the page for the address
    const char* address;
    bool opened;  // handed to the browser
  };
  const Case cases[] = {
      {"link", "https://example.test/help?a=1", true},
      {"link", "http://example.test/", true},
      {"link", "mailto:support@example.test", true},
      {"link", "file:///etc/passwd", false},
      {"link", "data:text/html,hello", false},
      {"new window", "https://example.test/new-window", true},
      {"new window", "file:///etc/passwd", false},
      {"location", "https://example.test/by-script", false},
      {"location", "tessora://localhost.example/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const std::string how = c.how;
    const std::string target = std::string("'") + c.address + "'";
    if (how == "link") {
      script("const a = document.createElement('a'); a.href = " + target +
             "; document.body.appendChild(a); a.click(); a.remove(); return null;");
    } else if (how == "new window") {
      // A link to a new window, clicked by the user.
      const std::string rect = script(
          "const a = document.createElement('a'); a.href = " + target +
          "; a.target = '_blank'; a.id = 'away'; a.textContent = 'away'; window.__clicked = false; "
          "a.addEventListener('click', (e) => { window.__clicked = e.isTrusted; }); a.style = "
          "'position:fixed;left:10px;"
          "top:10px;width:200px;height:50px;display:block'; document.body.appendChild(a); return 'ok';");
      ASSERT_EQ(rect, "\"ok\"");
      test::click_at(GTK_WIDGET(view_), 50, 30);
      ASSERT_TRUE(
          run_until([&] { return script("return window.__clicked;") == "true"; }, std::chrono::seconds(20)));
      script("document.getElementById('away').remove(); return null;");
    } else {
      script("location.href = " + target + "; return null;");
    }
    // A link click after it is always handed over, so once it arrives the case's own decision was made.
    script(
        "const a = document.createElement('a'); a.href = 'https://example.test/marker'; "
        "document.body.appendChild(a); a.click(); a.remove(); return null;");
    ASSERT_TRUE(run_until([&] {
      const auto opened = opener_.opened();
      return !opened.empty() && opened.back() == "https://example.test/marker";
    }));
    const auto opened = opener_.opened();
    const bool was_opened = std::find(opened.begin(), opened.end(), c.address) != opened.end();
    EXPECT_EQ(was_opened, c.opened);
    EXPECT_EQ(std::string(webkit_web_view_get_uri(view_)), "tessora://localhost/");
  }
  EXPECT_EQ(script("return document.title;"), "\"Bridge test\"");
  EXPECT_EQ(script("return location.origin;"), "\"tessora://localhost\"");
}

}  // namespace
}  // namespace tessora::desktop
