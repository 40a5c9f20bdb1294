// The window "main" on a real display: its size, minimum, title and icon, hiding on close with the page
// kept, and the interface served at tessora://localhost/.
#include "linux/main_window.hpp"

#include <asio/thread_pool.hpp>

#include "shell/platform/headless.hpp"
#include "web_view_fixture.hpp"

namespace tessora::desktop {
namespace {

using test::run_script;
using test::run_until;

// Builds a fresh window for each test and hands it over with its page loaded, so that a test can
// run scripts at once.
class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ensure_gtk();
    MainWindowDeps deps;
    deps.assets = &shell::assets::InterfaceAssets::embedded();
    deps.opener = &opener_;
    deps.ipc_workers = pool_.get_executor();
    factory_ = std::make_unique<MainWindowFactory>(std::move(deps));
    // The factory answers the platform's general window type, and the tests need the GTK one. This
    // pointer and the view taken from it are borrowed: neither is freed here, and neither should
    // be used after the factory is reset.
    window_ = static_cast<MainWindow*>(&factory_->build(shell::platform::WindowSpec{}));
    view_ = WEBKIT_WEB_VIEW(window_->web_view().widget());
    ASSERT_TRUE(test::wait_loaded(view_));
  }
  void TearDown() override {
    // The factory goes first, while the opener and the worker pool it was given still exist;
    // draining the loop then lets work left over from the teardown run before the next test.
    factory_.reset();
    test::drain_main_loop();
  }

  // Results come back as JSON text, so a string carries its own quotes: a script returning true
  // gives `true`, one returning a text gives `"text"`. A script without a JSON result gives
  // `undefined`.
  std::string script(const std::string& body) { return run_script(view_, body).json.value_or("undefined"); }

  asio::thread_pool pool_{2};
  shell::platform::RecordingOpener opener_;
  std::unique_ptr<MainWindowFactory> factory_;
  MainWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

TEST_F(MainWindowTest, OpensAtItsSizeWithTitleAndIconAndKeepsItsMinimum) {
  GtkWindow* window = window_->gtk_window();
  EXPECT_STREQ(gtk_window_get_title(window), "Tessora");
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));
  GList* icons = gtk_window_get_default_icon_list();
  EXPECT_NE(icons, nullptr);
  g_list_free(icons);

  int width = 0, height = 0;
  // The size is asked for repeatedly because it settles only while the loop turns; the last values
  // read are printed on failure.
  ASSERT_TRUE(run_until([&] {
    gtk_window_get_size(window, &width, &height);
    return width == 1024 && height == 670;
  })) << width
      << "x" << height;
  // The page sees the same inner size.
  EXPECT_EQ(script("return [window.innerWidth, window.innerHeight];"), "[1024,670]");

  // Asks for less than the minimum in both directions. The checks use "at least", so a window that
  // ends up larger also passes.
  gtk_window_resize(window, 600, 400);
  test::drain_main_loop();
  gtk_window_get_size(window, &width, &height);
  EXPECT_GE(width, 1024);
  EXPECT_GE(height, 670);
}

TEST_F(MainWindowTest, CloseHidesTheWindowAndShowingItAgainKeepsThePage) {
  // This value lives only in the running page, so a reload between closing and showing would lose
  // it and fail the check below.
  script("window.__kept = 'state before close'; return null;");
  gtk_window_close(window_->gtk_window());
  ASSERT_TRUE(run_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(window_->gtk_window())); }));

  window_->show();
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window_->gtk_window())));
  EXPECT_EQ(script("return window.__kept;"), "\"state before close\"");
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view_)).rfind("tessora://localhost/", 0), 0u);
}

TEST_F(MainWindowTest, ServesTheInterfaceAndFallsBackToItsIndexPage) {
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view_)), "tessora://localhost/");
  EXPECT_EQ(script("return location.origin;"), "\"tessora://localhost\"");
  EXPECT_EQ(script("return document.getElementById('root') !== null;"), "true");

  // A path that names no asset answers the index page; a script its own type; both with the page's policy.
  const std::string probe = R"(
    const answer = async (path) => {
      const r = await fetch(path);
      const text = await r.text();
      const policy = r.headers.get('Content-Security-Policy') ?? '';
      return [r.status, r.headers.get('Content-Type'), text.includes('<div id="root">'),
              policy.includes("script-src 'self' 'sha256-")];
    };
    const script = [...document.scripts].map((s) => s.src).find((s) => s.endsWith('.js'));
    return [await answer('/material'), await answer('/no/such/page'), (await answer(script)).slice(0, 2)];
  )";
  // The first two paths name no asset and yield the index page with status 200, not 404. For the
  // script the probe keeps just status and type, since the root element and the policy are checked
  // on pages.
  EXPECT_EQ(script(probe),
            R"([[200,"text/html",true,true],[200,"text/html",true,true],[200,"text/javascript"]])");
}

TEST_F(MainWindowTest, DeveloperToolsOpenOnlyWhenAsked) {
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  EXPECT_FALSE(webkit_settings_get_enable_developer_extras(settings));
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_);
  EXPECT_EQ(webkit_web_inspector_get_web_view(inspector), nullptr);

  window_->open_devtools();
  EXPECT_TRUE(webkit_settings_get_enable_developer_extras(settings));
  // The inspector gets its web view only as the loop turns, whereas the setting above is checked
  // straight after the call.
  EXPECT_TRUE(run_until([&] { return webkit_web_inspector_get_web_view(inspector) != nullptr; }));
}

}  // namespace
}  // namespace tessora::desktop
