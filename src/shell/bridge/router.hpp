// The bridge router: the one place that answers a bridge Request, for the window's IPC scheme and the test
// bridge alike. Core commands go through the command dispatcher (raw commands, sent as
// application/octet-stream, take their arguments from the request headers); "shell.<group>.<op>" names go
// through the OperationTable after the permission check; any other name answers 400 with the JSON string
// "Command <name> not found".
//
// Owns the routing only; the command bodies and operations belong to their modules.
//
// Thread safety: route() and call() may be called from any thread at once. Operation handlers run on the
// calling thread, but the network ones (kNetworkOperations) on the router's network executor when it has
// one, so hung fetches hold only that bounded pool; core commands on the dispatcher's workers.
#pragma once

#include <asio/any_io_executor.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "shell/bridge/message.hpp"

namespace tessora::shell::bridge {

inline constexpr std::string_view kShellPrefix = "shell.";

// Decides whether the caller may run the shell operation `name`; the refusal's text otherwise. The grant
// table of the window permissions plugs in here; without one every listed operation is allowed.
using OperationGuard = std::function<std::expected<void, std::string>(std::string_view name, const Request&)>;

// A 400 reply with `message` as a JSON string (invalid UTF-8 replaced).
[[nodiscard]] Reply failure_text(std::string_view message);
// The bytes of request text `request` holds (name, headers and body), as the request budget counts them.
[[nodiscard]] std::size_t request_text_bytes(const Request& request);

// A 200 reply with JSON text.
[[nodiscard]] Reply success_json(std::string json_text);
// The dispatcher's reply in bridge form.
[[nodiscard]] Reply reply_of(const commands::CommandReply& reply);
// The dispatcher's call for `request`: raw when its content type is application/octet-stream.
[[nodiscard]] commands::CommandRequest command_request_of(const Request& request);

// Operations that wait on the network.
inline constexpr std::string_view kNetworkOperations[] = {"shell.http.fetch"};

class Router {
 public:
  // REQUIRES: dispatcher not null.
  Router(std::shared_ptr<const commands::Dispatcher> dispatcher, OperationTable operations,
         OperationGuard guard = {}, asio::any_io_executor network = {});

  // Answers `request` exactly once through `done` (possibly before returning).
  void route(const Request& request, std::function<void(Reply)> done) const;
  // route() and wait for the reply. REQUIRES: not called from a dispatcher worker.
  [[nodiscard]] Reply call(const Request& request) const;

  // The dispatcher's budget of request text in flight: every host of this router takes a ticket of it
  // before it reads or hands on a request, and keeps it until the reply is out.
  [[nodiscard]] const std::shared_ptr<commands::RequestBudget>& budget() const {
    return dispatcher_->budget();
  }

 private:
  std::shared_ptr<const commands::Dispatcher> dispatcher_;
  OperationTable operations_;
  OperationGuard guard_;
  asio::any_io_executor network_;
};

}  // namespace tessora::shell::bridge
