/*
 * Sends each Request either to a shell operation from the table or to the command dispatcher, and
 * brings both kinds of answer into one Reply form. The name's prefix alone decides, so an unknown
 * "shell." name is never tried as a command. route() hands the reply to a callback, on the calling
 * thread or another one; call() builds on it and blocks until that callback has run.
 */
#include "shell/bridge/router.hpp"

#include <asio/post.hpp>

#include <algorithm>
#include <future>

#include "support/utf8.hpp"

namespace tessora::shell::bridge {

namespace {

// A byte that does not decode becomes U+FFFD and the scan moves on by just that byte, so valid
// text after it survives: 'a', 0xFF, 'b' gives 'a', U+FFFD, 'b'.
std::string lossy_utf8(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (auto c = support::decode_utf8(text, i)) {
      out.append(text.substr(i, c->length));
      i += c->length;
    } else {
      support::append_utf8(out, U'\uFFFD');
      ++i;
    }
  }
  return out;
}

}  // namespace

Reply failure_text(std::string_view message) {
  Reply reply;
  reply.status = 400;
  reply.body = json::quote(lossy_utf8(message));
  return reply;
}

std::size_t request_text_bytes(const Request& request) {
  std::size_t bytes = request.name.size() + request.body.size();
  for (const auto& [name, value] : request.headers) bytes += name.size() + value.size();
  return bytes;
}

Reply success_json(std::string json_text) {
  Reply reply;
  reply.body = std::move(json_text);
  return reply;
}

Reply reply_of(const commands::CommandReply& reply) {
  Reply out;
  out.status = reply.ok ? 200 : 400;
  out.content_type = reply.raw ? std::string(kBytesType) : std::string(kJsonType);
  out.body = reply.body;
  return out;
}

commands::CommandRequest command_request_of(const Request& request) {
  const auto type = request.headers.find("content-type");
  // A prefix match, so parameters after the type still mean a raw call. Only raw calls pass the
  // headers on; a JSON call keeps just the name and body.
  if (type != request.headers.end() && type->second.starts_with(kBytesType)) {
    std::vector<commands::Header> headers;
    for (const auto& [name, value] : request.headers) headers.push_back({name, value});
    return commands::CommandRequest::raw_call(request.name, request.body, std::move(headers));
  }
  return commands::CommandRequest::json_text_call(request.name, request.body.empty() ? "{}" : request.body);
}

Router::Router(std::shared_ptr<const commands::Dispatcher> dispatcher, OperationTable operations,
               OperationGuard guard, asio::any_io_executor network)
    : dispatcher_(std::move(dispatcher)),
      operations_(std::move(operations)),
      guard_(std::move(guard)),
      network_(std::move(network)) {}

void Router::route(const Request& request, std::function<void(Reply)> done) const {
  if (request.name.starts_with(kShellPrefix)) {
    // The permission check comes first, so a refused name runs nothing, offered or not.
    if (guard_) {
      if (auto allowed = guard_(request.name, request); !allowed) return done(failure_text(allowed.error()));
    }
    const auto op = operations_.find(request.name);
    if (op == operations_.end()) return done(failure_text(commands::command_not_found_text(request.name)));
    // Without a network executor the test is false and these operations run on the calling thread
    // like the others.
    if (network_ && std::find(std::begin(kNetworkOperations), std::end(kNetworkOperations), request.name) !=
                        std::end(kNetworkOperations)) {
      // A copy of the handler: the task may outlive this router.
      asio::post(network_,
                 [handler = op->second, request, done = std::move(done)] { done(handler(request)); });
      return;
    }
    return done(op->second(request));
  }
  // Shared because both the dispatcher's callback and the not-found branch need it after the move.
  // A single answer depends on the callback staying unused when dispatch_command returns false.
  auto shared_done = std::make_shared<std::function<void(Reply)>>(std::move(done));
  const bool known = dispatcher_->dispatch_command(
      command_request_of(request),
      [shared_done](commands::CommandReply reply) { (*shared_done)(reply_of(reply)); });
  if (!known) (*shared_done)(failure_text(commands::command_not_found_text(request.name)));
}

Reply Router::call(const Request& request) const {
  // std::function needs a copyable callable and a promise is move-only, hence the shared pointer.
  // It also keeps the promise alive if this function returns while set_value is still finishing on
  // another thread.
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  route(request, [promise](Reply reply) { promise->set_value(std::move(reply)); });
  return future.get();
}

}  // namespace tessora::shell::bridge
