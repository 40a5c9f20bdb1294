/*
 * Builds the request and reply values that commands exchange, and reads JSON arguments out of a
 * request. A JSON call fills `args` and a raw call leaves it empty, which is how lookup() tells
 * the two apart. Getter failures run from lookup() through fail() and invalid_args_text() into a
 * text reply that can be answered as it stands.
 */
#include "commands/frame.hpp"

#include <algorithm>
#include <cctype>

namespace tessora::commands {

CommandRequest CommandRequest::json_call(std::string name, json::Value args) {
  CommandRequest r;
  r.name = std::move(name);
  r.args = std::move(args);
  return r;
}

CommandRequest CommandRequest::json_text_call(std::string name, std::string_view args_text) {
  auto v = json::parse(args_text);
  // Falling back to an empty object keeps this a JSON call, so a required argument then reports a
  // missing field and an optional one reads as absent.
  if (!v) v = json::parse("{}");
  return json_call(std::move(name), std::move(*v));
}

CommandRequest CommandRequest::raw_call(std::string name, std::string body, std::vector<Header> headers) {
  CommandRequest r;
  r.name = std::move(name);
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

const std::string* CommandRequest::header(std::string_view name) const {
  auto same = [name](const Header& h) {
    return std::ranges::equal(h.name, name, [](char a, char b) {
      // The casts matter: std::tolower is undefined for a negative value, which a header byte
      // above 0x7F becomes where char is signed.
      return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
  };
  auto it = std::ranges::find_if(headers, same);
  return it == headers.end() ? nullptr : &it->value;
}

CommandReply CommandReply::value(std::string json_text) {
  return {true, false, std::move(json_text)};
}
CommandReply CommandReply::null() {
  return {true, false, "null"};
}
CommandReply CommandReply::bytes(std::string data) {
  return {true, true, std::move(data)};
}
CommandReply CommandReply::text_error(std::string_view message) {
  // Quoting turns the plain message into a JSON string; json_error() does not quote, so its text
  // must already be JSON.
  return {false, false, json::quote(message)};
}
CommandReply CommandReply::json_error(std::string json_text) {
  return {false, false, std::move(json_text)};
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view message) {
  std::string out = "invalid args `";
  out.append(key).append("` for command `").append(command).append("`: ").append(message);
  return out;
}

std::string state_not_managed_text(std::string_view key, std::string_view command) {
  std::string out = "state not managed for field `";
  out.append(key).append("` on command `").append(command);
  out.append("`. You must call `.manage()` before using this command");
  return out;
}

std::expected<const json::Value*, CommandReply> ArgReader::lookup(std::string_view key) const {
  if (!request_.args) return std::unexpected(fail(key, "expected a JSON argument object, found a raw body"));
  const json::Value& args = *request_.args;
  if (args.kind() != json::Kind::Object) {
    return std::unexpected(fail(key, "invalid type: " + json::describe(args) + ", expected a map"));
  }
  // An absent key is not a failure here: the null pointer lets required() and optional() each
  // decide.
  return args.find(key);
}

CommandReply ArgReader::fail(std::string_view key, std::string_view message) const {
  return CommandReply::text_error(invalid_args_text(key, request_.name, message));
}

}  // namespace tessora::commands
