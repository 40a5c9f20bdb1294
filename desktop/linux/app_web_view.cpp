/*
 * Shows the interface in a WebKitGTK view that navigates only within its own pages, with one
 * custom scheme serving assets and another carrying calls from the page. A call is checked and
 * read on the main thread, waits for room in the request budget, runs on the workers and returns
 * to the main thread to be answered. Events go the other way, as a script call into the page. The
 * handlers share one State, whose router may arrive after construction. Set it before loading the
 * interface, because calls made without one are answered with a failure.
 */
#include "linux/app_web_view.hpp"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <asio/post.hpp>

#include <cctype>
#include <mutex>
#include <optional>
#include <string>

#include "commands/dispatcher.hpp"
#include "linux/gtk_main.hpp"
#include "shell/app_config/app_config.hpp"
#include "shell/assets/serve.hpp"
#include "shell/bridge/platform_operations.hpp"
#include "support/build_config.hpp"
#include "support/log.hpp"

namespace tessora::desktop {

namespace {

constexpr std::string_view kTarget = "sync_lib::webview";
constexpr std::string_view kEmitBody = "window.__tessoraIpc.emit(event, JSON.parse(payload));";

// Only text is lowered, so prefix must already be in lower case: "MAILTO:a" matches "mailto:", but
// nothing matches the capitals of an upper-case prefix.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// Control characters are refused anywhere in the address, because it is handed on to another
// program.
bool is_mail_address(std::string_view uri) {
  if (!starts_with_nocase(uri, "mailto:")) return false;
  for (char c : uri) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Finishes `request` with `body` as a full response.
void finish(WebKitURISchemeRequest* request, int status, std::string_view reason, std::string_view type,
            std::string body, SoupMessageHeaders* headers) {
  // The body moves to the heap because WebKit reads it after this function has returned. The
  // GBytes free function deletes it once the last reader is done.
  auto* bytes = new std::string(std::move(body));
  GBytes* data = g_bytes_new_with_free_func(
      bytes->data(), bytes->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
  const auto size = static_cast<gint64>(g_bytes_get_size(data));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  // The stream holds its own reference to the bytes, so this one can go; the size had to be read
  // first.
  g_bytes_unref(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  // A string view need not end in a NUL, which the C functions require, hence the copies of the
  // reason and the type.
  const std::string reason_text(reason);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason_text.c_str());
  // An empty type leaves the header out, as for the 204 answer, which has no body.
  if (!type.empty()) {
    const std::string type_text(type);
    webkit_uri_scheme_response_set_content_type(response, type_text.c_str());
    soup_message_headers_replace(headers, "Content-Type", type_text.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

SoupMessageHeaders* response_headers() {
  return soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
}

std::string reason_of(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    default:
      return "Error";
  }
}

// The request body; nullopt when it is longer than a request may be (reading stops there).
std::optional<std::string> read_body(WebKitURISchemeRequest* request) {
  std::string body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  // A request without a body stream gives an empty body, not nullopt, which is kept for bodies
  // that are too long.
  if (stream == nullptr) return body;
  char buffer[65536];
  bool too_long = false;
  while (true) {
    const gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) break;
    // Tested before appending, so the string never grows past the limit. A body of exactly
    // kMaxRequestBytes is still accepted.
    if (body.size() + static_cast<std::size_t>(n) > commands::kMaxRequestBytes) {
      too_long = true;
      break;
    }
    body.append(buffer, static_cast<std::size_t>(n));
  }
  g_object_unref(stream);
  if (too_long) return std::nullopt;
  return body;
}

// Header names do not depend on case, so they are stored in lower case and must be looked up that
// way. Repeated headers are joined: values "a" and "b" become "a, b".
std::map<std::string, std::string> request_headers(WebKitURISchemeRequest* request) {
  std::map<std::string, std::string> headers;
  SoupMessageHeaders* soup = webkit_uri_scheme_request_get_http_headers(request);
  if (soup == nullptr) return headers;
  soup_message_headers_foreach(
      soup,
      [](const char* name, const char* value, gpointer out) {
        std::string key(name);
        for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto& map = *static_cast<std::map<std::string, std::string>*>(out);
        auto [it, fresh] = map.emplace(std::move(key), value);
        if (!fresh) it->second += std::string(", ") + value;
      },
      &headers);
  return headers;
}

// Picks out the browser shortcuts that make no sense in an application window. A true result makes
// the key handler swallow the event, so neither WebKit nor the page sees it.
bool suppressed_key(guint keyval, guint state) {
  const bool ctrl = (state & GDK_CONTROL_MASK) != 0;
  const bool shift = (state & GDK_SHIFT_MASK) != 0;
  const bool alt = (state & GDK_MOD1_MASK) != 0;
  switch (keyval) {
    case GDK_KEY_F3:   // find next
    case GDK_KEY_F5:   // reload
    case GDK_KEY_F7:   // caret browsing
    case GDK_KEY_F12:  // developer tools
    case GDK_KEY_Reload:
    case GDK_KEY_Back:
    case GDK_KEY_Forward:
    case GDK_KEY_ZoomIn:
    case GDK_KEY_ZoomOut:
    case GDK_KEY_Print:
      return true;
    default:
      break;
  }
  // Alt with these keys moves through the page history in a browser.
  if (alt && (keyval == GDK_KEY_Left || keyval == GDK_KEY_Right || keyval == GDK_KEY_Home)) return true;
  if (!ctrl) return false;
  // Lowered first, since with Shift or Caps Lock the letter arrives as its capital and would match
  // none of the cases.
  switch (gdk_keyval_to_lower(keyval)) {
    case GDK_KEY_r:  // reload
    case GDK_KEY_p:  // print
    case GDK_KEY_f:  // find
    case GDK_KEY_g:
    case GDK_KEY_u:     // page source
    case GDK_KEY_plus:  // zoom
    case GDK_KEY_equal:
    case GDK_KEY_minus:
    case GDK_KEY_0:
    case GDK_KEY_KP_Add:
    case GDK_KEY_KP_Subtract:
    case GDK_KEY_KP_0:
      return true;
    case GDK_KEY_i:  // developer tools and their panels
    case GDK_KEY_j:
    case GDK_KEY_c:
    case GDK_KEY_k:
      // Blocked only together with Shift, so Ctrl+C still copies while Ctrl+Shift+C is swallowed.
      return shift;
    default:
      return false;
  }
}

}  // namespace

// Accepts the bare origin or an address that begins with kAppRoot. Asset serving, navigation,
// bridge calls and events all rely on this one test.
bool is_app_address(std::string_view uri) {
  return uri == kAppOrigin || uri.starts_with(kAppRoot);
}

// Reached through a raw pointer by the scheme and signal handlers. It does not own assets and
// opener, so both must outlive the view.
struct AppWebView::State {
  const shell::assets::InterfaceAssets* assets = nullptr;
  shell::platform::Opener* opener = nullptr;
  asio::any_io_executor workers;
  WebKitWebContext* context = nullptr;
  WebKitWebView* view = nullptr;
  // Guards router alone; the other members are set in the constructor.
  std::mutex mutex;
  std::shared_ptr<const shell::bridge::Router> router;

  // Returns a copy of the shared pointer, so a call in progress keeps its router alive even if
  // set_router replaces it meanwhile.
  std::shared_ptr<const shell::bridge::Router> current_router() {
    std::lock_guard lock(mutex);
    return router;
  }

  // The calling page is this view's own interface page.
  bool from_own_page(WebKitURISchemeRequest* request) const {
    // Three things must agree: the request comes from this view, the view shows an interface page,
    // and the Origin header, if there is one, names the application. A request without that header
    // is judged by the first two.
    if (webkit_uri_scheme_request_get_web_view(request) != view) return false;
    const char* shown = webkit_web_view_get_uri(view);
    if (shown == nullptr || !is_app_address(shown)) return false;
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin = headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    return origin == nullptr || std::string_view(origin) == kAppOrigin;
  }

  void serve_asset(WebKitURISchemeRequest* request) const {
    const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    if (!is_app_address(uri)) {
      finish(request, 404, "Not Found", "text/plain", "not found", response_headers());
      return;
    }
    auto served = shell::assets::serve(*assets, webkit_uri_scheme_request_get_path(request));
    if (!served) {
      finish(request, 404, "Not Found", "text/plain", served.error(), response_headers());
      return;
    }
    SoupMessageHeaders* headers = response_headers();
    // The policy header is added only for assets that come with one.
    if (served->content_security_policy) {
      soup_message_headers_append(headers, "Content-Security-Policy",
                                  served->content_security_policy->c_str());
    }
    finish(request, 200, "OK", served->media_type, std::move(served->body), headers);
  }

  // The page and the bridge have different schemes, so the browser treats a call as cross-origin.
  // Without these headers the page could read neither the reply nor the text of a failure.
  static SoupMessageHeaders* cors_headers() {
    SoupMessageHeaders* headers = response_headers();
    const std::string origin(kAppOrigin);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
    soup_message_headers_append(headers, "Vary", "Origin");
    return headers;
  }

  void serve_ipc(WebKitURISchemeRequest* request) {
    const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    const char* method_text = webkit_uri_scheme_request_get_http_method(request);
    const std::string_view method = method_text != nullptr ? method_text : "";
    // Comes before the method is looked at, so preflight requests are held to the same rule. This
    // refusal carries no cross-origin headers, unlike the later ones.
    if (!from_own_page(request) || !uri.starts_with(kIpcRoot)) {
      log::warn(kTarget, "refused a bridge call from outside the interface's own page");
      finish(request, 403, "Forbidden", "text/plain", "forbidden", response_headers());
      return;
    }
    // The browser's preflight is answered without a router, so it works even before set_router has
    // been called. The headers asked for are echoed back as allowed.
    if (method == "OPTIONS") {
      SoupMessageHeaders* headers = cors_headers();
      soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST");
      SoupMessageHeaders* asked = webkit_uri_scheme_request_get_http_headers(request);
      const char* wanted =
          asked != nullptr ? soup_message_headers_get_one(asked, "Access-Control-Request-Headers") : nullptr;
      if (wanted != nullptr) soup_message_headers_append(headers, "Access-Control-Allow-Headers", wanted);
      finish(request, 204, "No Content", "", "", headers);
      return;
    }
    auto router = current_router();
    // A missing router takes precedence in the message, so a wrong method sent early is reported
    // as the shell not being ready.
    if (method != "POST" || router == nullptr) {
      auto failure =
          shell::bridge::failure_text(router == nullptr ? "the shell is not ready" : "only POST is answered");
      finish(request, failure.status, reason_of(failure.status), failure.content_type,
             std::move(failure.body), cors_headers());
      return;
    }
    shell::bridge::Request call;
    const char* path = webkit_uri_scheme_request_get_path(request);
    // The command name is the path without its leading slash, with percent escapes decoded:
    // "/a%5Fb" names "a_b". A malformed escape gives null. The result belongs to this function and
    // is freed once copied.
    gchar* name = g_uri_unescape_string(path != nullptr && *path == '/' ? path + 1 : "", nullptr);
    if (name == nullptr) {
      auto failure = shell::bridge::failure_text("the command name is not valid");
      finish(request, failure.status, reason_of(failure.status), failure.content_type,
             std::move(failure.body), cors_headers());
      return;
    }
    call.name = name;
    g_free(name);
    call.headers = request_headers(request);
    auto body = read_body(request);
    if (!body) {
      auto failure = shell::bridge::failure_text("request body larger than " +
                                                 std::to_string(commands::kMaxRequestBytes) + " bytes");
      finish(request, failure.status, reason_of(failure.status), failure.content_type,
             std::move(failure.body), cors_headers());
      return;
    }
    call.body = std::move(*body);
    // The answer comes after this handler returns, so the request needs its own reference. It is
    // dropped right after finish on the main thread.
    g_object_ref(request);
    // Handed on only when it fits beside what the calls being served hold; until then it waits here. The
    // ticket is given back once the answer is out.
    const std::size_t bytes = shell::bridge::request_text_bytes(call);
    // The size is taken before this move, which empties call. The shared pointer lets the
    // callbacks below be copied without copying the body.
    auto waiting = std::make_shared<shell::bridge::Request>(std::move(call));
    // The callbacks capture the router, the executor and the request but not this State, so a late
    // grant or answer does not depend on it.
    router->budget()->acquire_async(
        bytes, [workers = workers, router, request, waiting](commands::RequestBudget::Ticket ticket) {
          // Shared by the nested callbacks, so the budget stays reserved from the grant until the
          // reply has been handed to WebKit.
          auto held = std::make_shared<commands::RequestBudget::Ticket>(std::move(ticket));
          // Posting moves the routing off the thread that granted the ticket, which could be the
          // main thread and must not be held up by a command.
          asio::post(workers, [router, request, waiting, held] {
            const shell::bridge::Request call = std::move(*waiting);
            router->route(call, [request, held](shell::bridge::Reply reply) {
              // The reply can arrive on a worker, but WebKit objects may only be used on the main
              // thread. The lambda is mutable so that the body can be moved out.
              on_main([request, held, reply = std::move(reply)]() mutable {
                finish(request, reply.status, reason_of(reply.status), reply.content_type,
                       std::move(reply.body), cors_headers());
                g_object_unref(request);
                held->release();
              });
            });
          });
        });
  }

  // Each path settles the decision itself and returns TRUE, which tells WebKit not to apply its
  // default handling.
  gboolean decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) const {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      // Nothing is downloaded or shown that the view cannot show itself.
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string_view uri = target != nullptr ? target : "";
    // Only an ordinary navigation to an interface address goes ahead. A new window is refused even
    // for such an address, because there is just this one view.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_address(uri)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    // A request for a new window counts as a click, since links that target another window arrive
    // that way.
    const bool clicked =
        type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    // Web and mail links the user follows go to the system's opener while the view stays where it
    // is. A page that redirects itself elsewhere is only refused, without opening anything.
    if (clicked && !is_app_address(uri) && (shell::bridge::is_web_address(uri) || is_mail_address(uri))) {
      if (auto opened = opener->open_url(uri); !opened) {
        log::warn(kTarget, "could not open a link in the browser: {}", opened.error());
      }
    } else {
      log::debug(kTarget, "refused a navigation away from the interface");
    }
    return TRUE;
  }
};

namespace {

#if TESSORA_TEST_HOOKS_BUILD
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* state = static_cast<AppWebView::State*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  const std::string name(shell::app_config::kProductName);
  webkit_application_info_set_name(info, name.c_str());
  webkit_application_info_set_version(info, 0, 3, 9);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The session asks for a view to drive and is given the existing one, so tests act on the real
  // interface. WebKit expects that view to have been created as controlled by automation.
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                     return static_cast<AppWebView::State*>(d)->view;
                   }),
                   state);
}
#endif

}  // namespace

AppWebView::AppWebView(const shell::assets::InterfaceAssets& assets, shell::platform::Opener& opener,
                       asio::any_io_executor ipc_workers, WebViewOptions options)
    : state_(std::make_shared<State>()) {
  state_->assets = &assets;
  state_->opener = &opener;
  state_->workers = std::move(ipc_workers);

  WebKitWebsiteDataManager* data = nullptr;
  // Both folders are needed for stored data; with only one of them, or neither, the session keeps
  // everything in memory.
  if (options.data_dir && options.cache_dir) {
    data = webkit_website_data_manager_new("base-data-directory", options.data_dir->c_str(),
                                           "base-cache-directory", options.cache_dir->c_str(), nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  // The context takes its own reference to the data manager, so the local one is released right
  // after.
  state_->context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  WebKitWebContext* context = state_->context;
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Marks both schemes as secure, so that the page counts as a secure context and its bridge calls
  // are not blocked as mixed content. Only the bridge also needs cross-origin requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, "tessora");
  webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");
  // The schemes are registered before the view exists, so its first load already finds them.
  webkit_web_context_register_uri_scheme(
      context, "tessora",
      [](WebKitURISchemeRequest* request, gpointer d) { static_cast<State*>(d)->serve_asset(request); },
      state_.get(), nullptr);
  webkit_web_context_register_uri_scheme(
      context, "ipc",
      [](WebKitURISchemeRequest* request, gpointer d) { static_cast<State*>(d)->serve_ipc(request); },
      state_.get(), nullptr);
#if TESSORA_TEST_HOOKS_BUILD
  if (options.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), state_.get());
  }
#else
  // Without the test hooks the option is forced off, whatever the caller passed, so the view below
  // is never created for automation.
  options.automation = false;
#endif

  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "enable-back-forward-navigation-gestures", FALSE, "enable-caret-browsing", FALSE, nullptr);
  // The context and the automation flag can only be given at construction, which is why the view
  // is made through g_object_new with properties.
  state_->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings",
                                              settings, "is-controlled-by-automation",
                                              options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  // A new widget has a floating reference, which a container would take over. Sinking it gives
  // this object its own, matched by the unref in the destructor.
  g_object_ref_sink(state_->view);

  g_signal_connect(
      state_->view, "decide-policy",
      G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                     gpointer d) { return static_cast<State*>(d)->decide(decision, type); }),
      state_.get());
  // Returning TRUE suppresses the browser's context menu.
  g_signal_connect(state_->view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  g_signal_connect(state_->view, "key-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer) -> gboolean {
                     return suppressed_key(event->keyval, event->state) ? TRUE : FALSE;
                   }),
                   nullptr);
  g_signal_connect(state_->view, "button-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventButton* event, gpointer) -> gboolean {
                     // Buttons 8 and 9 are the back and forward buttons of a mouse, which would
                     // move through the page history.
                     return event->button == 8 || event->button == 9 ? TRUE : FALSE;
                   }),
                   nullptr);
}

AppWebView::~AppWebView() {
  // The handlers hold a raw pointer to the State, so they are disconnected first; destroying the
  // widget could otherwise still call them. Destroying detaches it from its container, and only
  // then are the references dropped.
  g_signal_handlers_disconnect_by_data(state_->view, state_.get());
  g_signal_handlers_disconnect_by_data(state_->context, state_.get());
  gtk_widget_destroy(GTK_WIDGET(state_->view));
  g_object_unref(state_->view);
  g_object_unref(state_->context);
}

GtkWidget* AppWebView::widget() const {
  return GTK_WIDGET(state_->view);
}

// The lock allows a call from a thread other than the main one. Calls already being served finish
// with the router they started with.
void AppWebView::set_router(std::shared_ptr<const shell::bridge::Router> router) {
  std::lock_guard lock(state_->mutex);
  state_->router = std::move(router);
}

void AppWebView::load_app() {
  const std::string root(kAppRoot);
  webkit_web_view_load_uri(state_->view, root.c_str());
}

// Success means that the event was queued for the main thread, not that the page received it;
// later failures are only logged.
std::expected<void, std::string> AppWebView::emit(std::string_view event, const std::string& payload_json) {
  // GVariant strings must be valid UTF-8. With an explicit length the check also refuses embedded
  // NUL bytes, which would cut the text short at c_str().
  if (!g_utf8_validate(event.data(), static_cast<gssize>(event.size()), nullptr) ||
      !g_utf8_validate(payload_json.data(), static_cast<gssize>(payload_json.size()), nullptr)) {
    return std::unexpected(std::string("event text is not UTF-8"));
  }
  // The queued function holds its own reference, so the view object still exists when it runs,
  // even if this object is gone. Both ways out of it release that reference.
  WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_ref(state_->view));
  on_main([view, name = std::string(event), payload = payload_json] {
    // Looked up at delivery and not when the event was queued, because the page may have changed
    // in between.
    const char* shown = webkit_web_view_get_uri(view);
    if (shown == nullptr || !is_app_address(shown)) {
      g_object_unref(view);
      return;  // events carry the user's data: only the interface's own page gets them
    }
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    // The keys "event" and "payload" become the variables used in kEmitBody. Passing them as
    // arguments means the text never becomes part of the script and needs no escaping.
    g_variant_builder_add(&args, "{sv}", "event", g_variant_new_string(name.c_str()));
    g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    const std::string body(kEmitBody);
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), static_cast<gssize>(body.size()), g_variant_builder_end(&args), nullptr, nullptr,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
          GError* error = nullptr;
          // The finish call must be made to collect the result or the error, and whichever comes
          // back belongs to this callback.
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value != nullptr) g_object_unref(value);
          if (error != nullptr) {
            log::debug(kTarget, "the page did not take an event: {}", error->message);
            g_error_free(error);
          }
        },
        nullptr);
    g_object_unref(view);
  });
  return {};
}

void AppWebView::open_devtools() {
  WebKitSettings* settings = webkit_web_view_get_settings(state_->view);
  // The constructor turned the developer tools off, so they have to be enabled before the
  // inspector can be shown. They stay enabled afterwards.
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  webkit_web_inspector_show(webkit_web_view_get_inspector(state_->view));
}

}  // namespace tessora::desktop
