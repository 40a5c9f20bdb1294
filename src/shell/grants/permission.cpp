/*
 * Decides whether the interface may run a named bridge operation. check_permission looks the name
 * up in the offered list, follows the entry to its component identifier and asks matching_grants
 * whether the calling window and origin hold a grant for it. Success is an empty expected; each
 * refusal takes its wording from permission_error, so the text does not tell which step refused.
 */
#include "shell/grants/permission.hpp"

#include <algorithm>
#include <iterator>

namespace tessora::shell::grants {
namespace {

constexpr std::string_view kShellPrefix = "shell.";

// Keep sorted by name.
constexpr BridgeOperation kOperations[] = {
    {"shell.app.exitFlush", ""},
    {"shell.app.name", "plugin:app|name"},
    {"shell.app.restart", "plugin:process|restart"},
    {"shell.app.show", "plugin:app|app_show"},
    {"shell.app.version", "plugin:app|version"},
    {"shell.dialog.open", "plugin:dialog|open"},
    {"shell.drag.startDrag", "plugin:drag|start_drag"},
    {"shell.engine.rpcSecret", ""},
    {"shell.fs.exists", "plugin:fs|exists"},
    {"shell.fs.mkdir", "plugin:fs|mkdir"},
    {"shell.fs.readDir", "plugin:fs|read_dir"},
    {"shell.fs.stat", "plugin:fs|lstat"},
    {"shell.fs.writeFile", "plugin:fs|write_file"},
    {"shell.http.abort", "plugin:http|fetch_cancel"},
    {"shell.http.fetch", "plugin:http|fetch"},
    {"shell.notification.isPermissionGranted", "plugin:notification|is_permission_granted"},
    {"shell.notification.requestPermission", "plugin:notification|request_permission"},
    {"shell.notification.send", "plugin:notification|notify"},
    {"shell.opener.openUrl", "plugin:shell|open"},
    {"shell.opener.revealItemInDir", "plugin:opener|reveal_item_in_dir"},
    {"shell.os.locale", "plugin:os|locale"},
    {"shell.path.appCacheDir", "plugin:path|resolve_directory"},
    {"shell.path.appDataDir", "plugin:path|resolve_directory"},
    {"shell.path.basename", "plugin:path|basename"},
    {"shell.path.dirname", "plugin:path|dirname"},
    {"shell.path.downloadDir", "plugin:path|resolve_directory"},
    {"shell.path.extname", "plugin:path|extname"},
    {"shell.path.join", "plugin:path|join"},
    {"shell.secret.protect", ""},
    {"shell.secret.unprotect", ""},
    {"shell.store.clear", "plugin:store|clear"},
    {"shell.store.delete", "plugin:store|delete"},
    {"shell.store.get", "plugin:store|get"},
    {"shell.store.keys", "plugin:store|keys"},
    {"shell.store.load", "plugin:store|load"},
    {"shell.store.set", "plugin:store|set"},
    {"shell.store.setPiece", "plugin:store|set"},
    {"shell.updater.check", "plugin:updater|check"},
    {"shell.updater.download", "plugin:updater|download"},
    {"shell.updater.downloadAndInstall", "plugin:updater|download_and_install"},
    {"shell.updater.install", "plugin:updater|install"},
    {"shell.window.startDragging", "plugin:window|start_dragging"},
};

}  // namespace

std::span<const BridgeOperation> bridge_operations() {
  return kOperations;
}

std::optional<BridgeOperation> find_bridge_operation(std::string_view name) {
  // The binary search relies on kOperations being in order already, for nothing sorts it at run
  // time; a misplaced row could make its own name or others come back as nullopt.
  const auto it = std::lower_bound(std::begin(kOperations), std::end(kOperations), name,
                                   [](const BridgeOperation& op, std::string_view n) { return op.name < n; });
  if (it == std::end(kOperations) || it->name != name) return std::nullopt;
  return *it;
}

std::string permission_error(std::string_view operation) {
  return "operation " + std::string(operation) + " is not allowed in this window";
}

std::expected<void, std::string> check_permission(std::string_view operation, Caller caller) {
  // The dot belongs to the prefix: "shellfoo" passes here as a program command, while "shell."
  // goes on and is refused as an unknown name.
  if (!operation.starts_with(kShellPrefix)) return {};
  const std::optional<BridgeOperation> op = find_bridge_operation(operation);
  if (!op) return std::unexpected(permission_error(operation));
  // An empty identifier has no row in the grant table, so matching_grants would refuse it;
  // operations such as "shell.secret.protect" are therefore checked directly against window and
  // origin.
  if (op->identifier.empty()) {
    if (caller.origin == Origin::Local && label_matches("main", caller.window)) return {};
    return std::unexpected(permission_error(operation));
  }
  // For "shell.fs.stat" the grants asked for are those of "plugin:fs|lstat". An identifier that
  // the grant table lacks also ends in refusal.
  if (matching_grants(op->identifier, caller.window, caller.origin).empty()) {
    return std::unexpected(permission_error(operation));
  }
  return {};
}

}  // namespace tessora::shell::grants
