/*
 * Routes a named call to the code that serves it and to the executor it should run on.
 * dispatch_command finds the name's index in kNames, route_of turns that index into a Route, and
 * the route selects both the command body and the pool. Upload, file, developer and inline
 * commands run inside guarded, which replies when the body returns; engine commands hand the reply
 * on and are answered later. dispatch is a blocking wrapper over the same path. Calls share the
 * immutable Services, which each queued task co-owns.
 */
#include "commands/dispatcher.hpp"

#include <asio/post.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <future>

#include "aria2/engine_state.hpp"
#include "commands/aria2.hpp"
#include "commands/dev.hpp"
#include "commands/file.hpp"
#include "support/log.hpp"

namespace tessora::commands {
namespace {

// The order is part of the routing, since route_of works on positions: 0-26 are upload commands,
// 27-29 file, 30 developer tools, 31-34 engine and 35 the inline one. A name added or moved needs
// kUploadCommandCount and the offsets in route_of adjusted with it.
constexpr std::array<std::string_view, 36> kNames = {
    "create_upload_task",
    "create_batch_upload_tasks",
    "get_task",
    "get_tasks_batch",
    "get_all_tasks",
    "get_tasks_by_status",
    "get_tasks_by_status_fast",
    "get_task_ids_by_status_fast",
    "get_completed_task_ids",
    "pause_task",
    "resume_task",
    "cancel_task",
    "retry_task",
    "delete_upload_task",
    "batch_pause_tasks",
    "batch_resume_tasks",
    "batch_cancel_tasks",
    "cancel_all_incomplete_tasks",
    "cleanup_completed_tasks",
    "cleanup_invalid_upload_tasks",
    "clear_all_upload_task",
    "get_task_statistics",
    "get_task_status_fast",
    "get_task_status_statistics",
    "get_all_task_status_records",
    "rebuild_task_status_table",
    "get_system_status",
    "write_at_position",
    "read_file_binary",
    "remove_path",
    "open_devtools",
    "start_aria2",
    "is_healthy_aria2",
    "switch_aria2_profile",
    "force_shutdown_aria2",
    "change_tray_lng",
};
constexpr std::size_t kUploadCommandCount = 27;

enum class Route { Upload, File, Dev, Engine, Inline };

Route route_of(std::size_t index) {
  if (index < kUploadCommandCount) return Route::Upload;
  if (index < kUploadCommandCount + 3) return Route::File;
  if (index == kUploadCommandCount + 3) return Route::Dev;
  // The last entry is left out here and falls through to Inline, so the inline command must stay
  // at the end of the table.
  if (index < kNames.size() - 1) return Route::Engine;
  return Route::Inline;
}

// Runs `body` and hands its reply on; an escaping exception becomes a failure text instead of ending the
// worker.
template <typename Body>
void guarded(const ReplyHandler& reply, std::string_view name, Body&& body) {
  CommandReply out;
  try {
    out = body();
  } catch (const std::exception& e) {
    log::error("sync_lib::commands", "command {} failed: {}", name, e.what());
    out = CommandReply::text_error(std::string("Command ") + std::string(name) + " failed: " + e.what());
  } catch (...) {
    out = CommandReply::text_error(std::string("Command ") + std::string(name) + " failed");
  }
  // The reply is sent outside the try block, so an exception thrown by the handler itself is not
  // taken for a failed command and answered a second time.
  reply(std::move(out));
}

EngineReplyHandler engine_reply(ReplyHandler reply) {
  return [reply = std::move(reply)](EngineReply r) { reply(CommandReply{r.ok, false, std::move(r.json)}); };
}

void run_engine(const std::shared_ptr<const Services>& s, CommandRequest& request,
                const ReplyHandler& reply) {
  const std::string& name = request.name;
  // Arguments in table order: "switch_aria2_profile" takes `app`, `state`, then `orgId`.
  if (!s->engine) {
    reply(CommandReply::text_error(state_not_managed_text("state", name)));
    return;
  }
  // The engine state and the handle live in `s`, which the reply handler keeps alive until the answer.
  auto keep = [s, reply](CommandReply r) { reply(std::move(r)); };
  if (name == "start_aria2") {
    start_aria2(*s->engine, *s->app, engine_reply(keep));
  } else if (name == "is_healthy_aria2") {
    is_healthy_aria2(*s->engine, engine_reply(keep));
  } else if (name == "switch_aria2_profile") {
    // The argument is read before the engine is involved, so a missing or unusable orgId is
    // answered at once on this thread.
    auto org = ArgReader(request).required<std::string>("orgId");
    if (!org) {
      reply(std::move(org.error()));
      return;
    }
    switch_aria2_profile(*s->app, *s->engine, std::move(*org), engine_reply(keep));
  } else {
    // The one engine name left: route_of sends only positions 31-34 here, and the other three are
    // handled above. A new engine command without its own branch would end up as a forced
    // shutdown.
    force_shutdown_aria2(*s->engine, engine_reply(keep));
  }
}

}  // namespace

std::span<const std::string_view> command_names() {
  return kNames;
}

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

namespace {

Services with_budget(Services services) {
  // A budget supplied by the caller is kept, so several dispatchers can share one; otherwise a new
  // one is made. Either way budget() never returns null.
  if (!services.budget) services.budget = std::make_shared<RequestBudget>();
  return services;
}

}  // namespace

Dispatcher::Dispatcher(Services services)
    : services_(std::make_shared<const Services>(with_budget(std::move(services)))) {}

bool Dispatcher::dispatch_command(CommandRequest request, ReplyHandler reply) const {
  auto it = std::ranges::find(kNames, std::string_view(request.name));
  if (it == kNames.end()) return false;
  Route route = route_of(static_cast<std::size_t>(it - kNames.begin()));
  const auto& s = services_;

  if (route == Route::Inline) {
    guarded(reply, request.name, [&] {
      if (!s->inline_handler) return CommandReply::text_error("The tray is not available in this host");
      return s->inline_handler(request, *s->app);
    });
    return true;
  }

  // The call moves into its task; the task keeps the services alive.
  auto task = [s, route, request = std::move(request), reply = std::move(reply)]() mutable {
    // Copied because write_at_position takes the request by move, while guarded still needs the
    // name for its failure text.
    std::string name = request.name;
    switch (route) {
      case Route::Upload:
        guarded(reply, name, [&] {
          if (!s->upload) return CommandReply::text_error(state_not_managed_text("uploadManager", name));
          return s->upload(request);
        });
        break;
      case Route::File:
        guarded(reply, name, [&] {
          if (name == "read_file_binary") return read_file_binary(request);
          if (name == "write_at_position") return write_at_position(std::move(request));
          return remove_path(request, *s->app);
        });
        break;
      case Route::Dev:
        guarded(reply, name, [&] { return open_devtools(*s->app); });
        break;
      case Route::Engine:
        // guarded does not fit here: it replies as soon as its body returns, but the engine's
        // answer comes later. This catch covers only what is thrown while the work is being
        // started.
        try {
          run_engine(s, request, reply);
        } catch (const std::exception& e) {
          reply(CommandReply::text_error(std::string("Command ") + name + " failed: " + e.what()));
        }
        break;
      // Answered before the task was built; the case is here so that the switch names every route.
      case Route::Inline:
        break;
    }
  };
  // Store and file commands block on I/O: they go to the blocking pool; the engine commands only start
  // their work on the engine's executor.
  if (route == Route::Engine || route == Route::Dev) {
    asio::post(s->workers, std::move(task));
  } else if (route == Route::File && s->bulk) {
    asio::post(s->bulk, std::move(task));
  } else {
    // Takes the upload commands, and the file commands when no bulk executor is set.
    asio::post(s->blocking, std::move(task));
  }
  return true;
}

CommandReply Dispatcher::dispatch(CommandRequest request) const {
  // Copied first, as the request is moved away before the name is needed for the not-found text.
  std::string name = request.name;
  // Shared because the handler is a std::function, which must be copyable, and a promise can only
  // be moved.
  auto promise = std::make_shared<std::promise<CommandReply>>();
  auto future = promise->get_future();
  bool handled =
      dispatch_command(std::move(request), [promise](CommandReply r) { promise->set_value(std::move(r)); });
  if (!handled) return CommandReply::text_error(command_not_found_text(name));
  return future.get();
}

}  // namespace tessora::commands
