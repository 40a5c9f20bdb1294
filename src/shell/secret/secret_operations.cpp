/*
 * Registers the two secret operations in the bridge's table. Both run through one handler that
 * reads the argument, calls the chosen SecretBox method and turns its result or error into a
 * bridge reply.
 */
#include "shell/secret/secret_operations.hpp"

#include <string>
#include <utility>

#include "commands/frame.hpp"
#include "support/json_record.hpp"

namespace tessora::shell::secret {

namespace {

using Seal = std::expected<std::string, std::string> (SecretBox::*)(std::string_view);

void add(bridge::OperationTable& table, const std::string& name, const std::shared_ptr<SecretBox>& box,
         Seal op) {
  // The handler outlives this call, so it captures the name and the shared box by value; the copy
  // keeps the box alive.
  table[name] = [name, box, op](const bridge::Request& request) {
    const auto call = commands::CommandRequest::json_text_call(name, request.body);
    auto text = commands::ArgReader(call).required<std::string>("text");
    commands::CommandReply reply;
    if (!text) {
      reply = std::move(text.error());
    } else if (auto done = ((*box).*op)(*text); !done) {
      reply = commands::CommandReply::text_error(done.error());
    } else {
      // The text may hold quotes or control characters, so it is quoted to make the body valid
      // JSON.
      reply = commands::CommandReply::value(json::quote(*done));
    }
    bridge::Reply out;
    out.status = reply.ok ? 200 : 400;
    out.body = std::move(reply.body);
    return out;
  };
}

}  // namespace

void add_secret_operations(bridge::OperationTable& table, std::shared_ptr<SecretBox> box) {
  add(table, "shell.secret.protect", box, &SecretBox::protect);
  add(table, "shell.secret.unprotect", box, &SecretBox::unprotect);
}

}  // namespace tessora::shell::secret
