/*
 * Fills the operation table with handlers that check a call's JSON arguments, run one platform
 * part and turn its outcome into a Reply. The argument helpers return either the value or a
 * finished 400 reply, so a handler passes the first refusal straight back, before the platform
 * part is touched. The handlers share one PlatformParts, whose pointers are used without a null
 * check; only the window is looked up per call and may be missing.
 */
#include "shell/bridge/platform_operations.hpp"

#include "shell/bridge/router.hpp"
#include "support/json.hpp"
#include "support/paths.hpp"

namespace tessora::shell::bridge {

namespace {

// The call's argument object; a body that is not one is refused.
std::expected<json::Value, Reply> arguments(const Request& request) {
  // An empty body counts as {}, so an operation whose arguments are all optional can be called
  // without one. Valid JSON of another kind, such as [] or null, is refused like text that does
  // not parse.
  auto parsed = json::parse(request.body.empty() ? "{}" : request.body);
  if (!parsed || parsed->kind() != json::Kind::Object)
    return std::unexpected(failure_text("arguments are not a JSON object"));
  return std::move(*parsed);
}

std::expected<std::string, Reply> text_arg(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  // An absent key and a value of the wrong kind give the same refusal. An empty string passes, so
  // a handler that needs more than that checks it itself.
  if (v == nullptr || v->kind() != json::Kind::String) {
    return std::unexpected(failure_text("missing text argument `" + std::string(key) + "`"));
  }
  return v->as_string();
}

// Anything but a JSON true reads as false, without an error: a missing key, and also the string
// "true" or the number 1.
bool bool_arg(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  return v != nullptr && v->kind() == json::Kind::Bool && v->as_bool();
}

Reply outcome(const std::expected<void, std::string>& r) {
  return r ? success_json("null") : failure_text(r.error());
}

Reply dialog_open(platform::Dialogs& dialogs, const Request& request) {
  auto args = arguments(request);
  if (!args) return args.error();
  platform::OpenDialogOptions options;
  options.directory = bool_arg(*args, "directory");
  options.multiple = bool_arg(*args, "multiple");
  // Optional arguments of the wrong kind are skipped and leave the option at its default. A
  // defaultPath that is a string but not absolute is different: it fails the whole call.
  if (const json::Value* t = args->find("title"); t != nullptr && t->kind() == json::Kind::String) {
    options.title = t->as_string();
  }
  if (const json::Value* d = args->find("defaultPath"); d != nullptr && d->kind() == json::Kind::String) {
    // The length-aware string can hold a NUL, at which C path functions would stop and so see a
    // shorter path than the one checked here. The empty string is refused too, as it has no
    // leading slash.
    if (support::holds_nul(d->as_string()) || !d->as_string().starts_with('/')) {
      return failure_text("defaultPath must be absolute");
    }
    options.default_path = d->as_string();
  }
  if (const json::Value* c = args->find("canCreateDirectories");
      c != nullptr && c->kind() == json::Kind::Bool) {
    options.can_create_directories = c->as_bool();
  }
  if (const json::Value* f = args->find("filters"); f != nullptr && f->kind() == json::Kind::Array) {
    for (const auto& item : f->items()) {
      if (item.kind() != json::Kind::Object) return failure_text("filters must be objects");
      platform::DialogFilter filter;
      if (const json::Value* n = item.find("name"); n != nullptr && n->kind() == json::Kind::String) {
        filter.name = n->as_string();
      }
      if (const json::Value* e = item.find("extensions"); e != nullptr && e->kind() == json::Kind::Array) {
        // Extensions that are not strings are left out one by one, whereas a filter that is not an
        // object ends the call above.
        for (const auto& ext : e->items()) {
          if (ext.kind() == json::Kind::String) filter.extensions.push_back(ext.as_string());
        }
      }
      options.filters.push_back(std::move(filter));
    }
  }
  auto chosen = dialogs.open(options);
  // No result answers JSON null. Otherwise the reply is an array even for one path, whatever
  // `multiple` was.
  if (!chosen) return success_json("null");
  json::Writer w;
  w.begin_array();
  for (const auto& path : *chosen) w.string(path);
  w.end_array();
  return success_json(w.take());
}

Reply with_window(const std::function<platform::Window*()>& window,
                  const std::function<void(platform::Window&)>& act) {
  // Asked anew on each call, so handlers registered before the window is built find it later. An
  // unset function and a null window give the same 400 reply.
  platform::Window* w = window ? window() : nullptr;
  if (w == nullptr) return failure_text("window 'main' not found");
  act(*w);
  return success_json("null");
}

}  // namespace

bool is_web_address(std::string_view url) {
  for (char c : url) {
    // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 text, would be
    // negative there, compare below 0x20 and be refused.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  auto starts = [&](std::string_view scheme) {
    if (url.size() <= scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
      const char c = url[i];
      if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != scheme[i]) return false;
    }
    return true;
  };
  return starts("http://") || starts("https://");
}

void add_platform_operations(OperationTable& table, PlatformParts parts) {
  // Every lambda below copies this pointer, so the parts live as long as any copy of a handler,
  // even one that outlasts the table.
  auto p = std::make_shared<PlatformParts>(std::move(parts));
  table["shell.dialog.open"] = [p](const Request& r) { return dialog_open(*p->dialogs, r); };
  table["shell.opener.openUrl"] = [p](const Request& r) {
    auto args = arguments(r);
    if (!args) return args.error();
    auto url = text_arg(*args, "url");
    if (!url) return url.error();
    if (!is_web_address(*url)) return failure_text("only http and https addresses can be opened");
    return outcome(p->opener->open_url(*url));
  };
  table["shell.opener.revealItemInDir"] = [p](const Request& r) {
    auto args = arguments(r);
    if (!args) return args.error();
    auto path = text_arg(*args, "path");
    if (!path) return path.error();
    if (support::holds_nul(*path) || !path->starts_with('/')) return failure_text("path must be absolute");
    return outcome(p->opener->reveal_item(*path));
  };
  table["shell.app.show"] = [p](const Request&) {
    return with_window(p->window, [](platform::Window& w) { w.show_and_focus(); });
  };
  table["shell.app.restart"] = [p](const Request&) {
    p->process->restart();
    return success_json("null");
  };
  table["shell.window.startDragging"] = [p](const Request&) {
    return with_window(p->window, [](platform::Window& w) { w.start_dragging(); });
  };
  table["shell.notification.isPermissionGranted"] = [p](const Request&) {
    return success_json(p->notifications->permission_granted() ? "true" : "false");
  };
  table["shell.notification.requestPermission"] = [p](const Request&) {
    // Default leaves the switch and shares the final return, which also catches a value outside
    // the named ones. The inner quotes make each answer a JSON string.
    switch (p->notifications->request_permission()) {
      case platform::NotificationPermission::Granted:
        return success_json("\"granted\"");
      case platform::NotificationPermission::Denied:
        return success_json("\"denied\"");
      case platform::NotificationPermission::Default:
        break;
    }
    return success_json("\"default\"");
  };
  table["shell.notification.send"] = [p](const Request& r) {
    auto args = arguments(r);
    if (!args) return args.error();
    auto title = text_arg(*args, "title");
    if (!title) return title.error();
    auto body = text_arg(*args, "body");
    if (!body) return body.error();
    return outcome(p->notifications->send(*title, *body));
  };
}

}  // namespace tessora::shell::bridge
