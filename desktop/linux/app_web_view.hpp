// The interface's web view: a WebKitWebView with a web context of its own that serves the interface at
// tessora://localhost/ and answers the interface's calls at ipc://localhost/<name>.
//
// - "tessora": `assets::serve` of the embedded interface, with the page's Content-Security-Policy header.
// - "ipc": POST body and headers become a bridge Request, routed on `ipc_workers` (never the main thread);
//   the reply is finished on the main thread. Only requests of this view while it shows a page of
//   tessora://localhost are answered; any other gets 403 and runs nothing. A call is routed only when its
//   text fits in the router's budget beside the calls being served (until then it waits, in order).
// - Events: `emit` calls window.__tessoraIpc.emit(event, JSON.parse(payload)) with both texts passed as
//   arguments of the function, never as script text.
// - Navigation stays on tessora://localhost: link clicks and new-window requests to http, https and mailto
//   addresses go to the Opener, everything else is refused. The context menu, the browser's own keyboard
//   shortcuts and the back/forward mouse buttons are swallowed; developer tools open only through
//   `open_devtools`.
//
// Thread safety: construction, `widget`, `load_app` and `open_devtools` on the main thread; `emit` and
// `set_router` from any thread.
#pragma once

#include <gtk/gtk.h>

#include <asio/any_io_executor.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/assets/interface_assets.hpp"
#include "shell/bridge/router.hpp"
#include "shell/platform/platform.hpp"

namespace tessora::desktop {

inline constexpr std::string_view kAppOrigin = "tessora://localhost";
inline constexpr std::string_view kAppRoot = "tessora://localhost/";
inline constexpr std::string_view kIpcRoot = "ipc://localhost/";

// True for an address of the interface's own origin.
[[nodiscard]] bool is_app_address(std::string_view uri);

struct WebViewOptions {
  // Where the web view keeps its own storage; none: in memory only.
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> cache_dir;
  // The view is driven by WebDriver (test-hook builds): automation allowed, the view controlled by it.
  bool automation = false;
};

class AppWebView final : public shell::platform::WebView {
 public:
  // REQUIRES: main thread; `assets` and `opener` outlive the view.
  AppWebView(const shell::assets::InterfaceAssets& assets, shell::platform::Opener& opener,
             asio::any_io_executor ipc_workers, WebViewOptions options = {});
  ~AppWebView() override;
  AppWebView(const AppWebView&) = delete;
  AppWebView& operator=(const AppWebView&) = delete;

  // The WebKitWebView (the view keeps its own reference).
  [[nodiscard]] GtkWidget* widget() const;

  // Calls are answered by `router` from now on; before, they fail with a text.
  void set_router(std::shared_ptr<const shell::bridge::Router> router);

  // Loads the interface's root address.
  void load_app();

  [[nodiscard]] std::expected<void, std::string> emit(std::string_view event,
                                                      const std::string& payload_json) override;

  void open_devtools();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tessora::desktop
