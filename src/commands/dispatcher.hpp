// The command dispatcher: matches a call's name against the 36 command names (whole name, exact case),
// answers "Command <name> not found" for anything else, runs "change_tray_lng" at once through the shell's
// inline handler and every other command as its own task on the worker pool (store work on the blocking
// pool, file work on the bulk pool), and answers each call exactly once.
//
// Owns the name table and the routing; the command bodies live in their own modules (file, dev, aria2,
// upload) and the managed objects belong to whoever registered them in Services. Keeps no table of calls.
//
// Hosts bound what their requests in flight hold together through the dispatcher's RequestBudget.
//
// Thread safety: dispatch_command() and dispatch() may be called from any thread at the same time.
// dispatch() blocks its caller until the reply, so the GTK main thread uses dispatch_command().
#pragma once

#include <asio/any_io_executor.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "commands/frame.hpp"
#include "commands/request_budget.hpp"
#include "support/app_handle.hpp"

namespace tessora::aria2 {
class EngineState;
}

namespace tessora::commands {

// Largest request a host takes in: a JSON-lines request line, an IPC or test-bridge body (64 MiB). Hosts
// refuse a longer one with a clear error and go on.
inline constexpr std::size_t kMaxRequestBytes = std::size_t{64} << 20;

// The 36 command names, in the order of the command table.
[[nodiscard]] std::span<const std::string_view> command_names();

// Runs one of the upload-core commands (the 27 names from "create_upload_task" to "get_system_status")
// against the registered upload manager; blocking (store and file work).
using UploadCommands = std::function<CommandReply(CommandRequest&)>;

// The shell's own "change_tray_lng", run on the caller's thread before dispatch returns.
using InlineHandler = std::function<CommandReply(CommandRequest&, const support::AppHandle&)>;

// What the frame supplies to commands. A null managed object is "not managed": its commands answer the
// state-not-managed text.
struct Services {
  std::shared_ptr<const support::AppHandle> app;  // REQUIRED: always available
  std::shared_ptr<aria2::EngineState> engine;     // `state`
  UploadCommands upload;                          // `uploadManager`
  InlineHandler inline_handler;                   // absent: "change_tray_lng" fails with a text
  asio::any_io_executor workers;                  // REQUIRED: runs the commands
  asio::any_io_executor blocking;                 // REQUIRED: store work (and file work without `bulk`)
  // The file commands ("read_file_binary", "write_at_position", "remove_path"), which a page may queue by
  // the thousand: on a pool of their own they never hold back the store queries. Unset: `blocking`.
  asio::any_io_executor bulk;
  // What the requests in flight of every host of this dispatcher may hold together. Unset: a budget of
  // kInFlightRequestBytes.
  std::shared_ptr<RequestBudget> budget;
};

class Dispatcher {
 public:
  // REQUIRES: services.app, services.workers and services.blocking are set, and the executors outlive every
  // call still running.
  explicit Dispatcher(Services services);

  // The shell's form. Returns false (and never calls `reply`) when the name is none of the 36: the caller
  // answers "Command <name> not found". Otherwise `reply` is called exactly once, from a worker (or before
  // returning, for "change_tray_lng").
  bool dispatch_command(CommandRequest request, ReplyHandler reply) const;

  // The test hosts' form: the same routing, waiting for the one reply. An unknown name answers the text
  // "Command <name> not found". REQUIRES: not called from a worker or blocking thread of this dispatcher.
  [[nodiscard]] CommandReply dispatch(CommandRequest request) const;

  // The budget the hosts take a ticket of before they read or hand on a request, and keep until its reply
  // is out: while the requests being served hold it all, the hosts stop taking requests.
  [[nodiscard]] const std::shared_ptr<RequestBudget>& budget() const { return services_->budget; }

 private:
  std::shared_ptr<const Services> services_;
};

// "Command " + name + " not found".
[[nodiscard]] std::string command_not_found_text(std::string_view name);

}  // namespace tessora::commands
