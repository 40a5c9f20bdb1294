/*
 * Builds JSON replies and reads typed arguments out of a bridge request. parse_args yields the
 * argument object, and the other readers look up one key in it. Each failure comes back as a ready
 * 400 reply in the error side of std::expected, so a handler can return it unchanged.
 */
#include "shell/ops/args.hpp"

#include "support/paths.hpp"

namespace tessora::shell::ops {

bridge::Reply json_reply(std::string json) {
  return bridge::Reply{200, std::string(bridge::kJsonType), std::move(json)};
}

bridge::Reply failure(std::string_view message) {
  return bridge::Reply{400, std::string(bridge::kJsonType), json::quote(message)};
}

bridge::Reply failure_json(std::string json) {
  return bridge::Reply{400, std::string(bridge::kJsonType), std::move(json)};
}

std::expected<json::Value, bridge::Reply> parse_args(const bridge::Request& request) {
  // An empty body counts as an object without arguments, so missing keys are reported by the
  // readers of single arguments.
  const std::string_view body =
      request.body.empty() ? std::string_view("{}") : std::string_view(request.body);
  auto value = json::parse(body);
  if (!value) return std::unexpected(failure("Invalid arguments: " + value.error().text()));
  if (value->kind() != json::Kind::Object) {
    return std::unexpected(failure("Invalid arguments: expected a JSON object"));
  }
  return std::move(*value);
}

std::expected<std::string, bridge::Reply> text_arg(const json::Value& args, std::string_view key) {
  const json::Value* value = args.find(key);
  if (value == nullptr) return std::unexpected(failure("Missing argument: " + std::string(key)));
  // A JSON null is refused here as a wrong type, whereas bool_arg treats it like a missing key.
  if (value->kind() != json::Kind::String) {
    return std::unexpected(failure("Invalid argument " + std::string(key) + ": expected a text"));
  }
  return value->as_string();
}

std::expected<bool, bridge::Reply> bool_arg(const json::Value& args, std::string_view key, bool fallback) {
  const json::Value* value = args.find(key);
  if (value == nullptr || value->is_null()) return fallback;
  if (value->kind() != json::Kind::Bool) {
    return std::unexpected(failure("Invalid argument " + std::string(key) + ": expected a boolean"));
  }
  return value->as_bool();
}

std::expected<void, bridge::Reply> check_path_text(std::string_view path) {
  // The NUL test comes first, so a text holding one is never echoed in the message below.
  if (support::holds_nul(path)) return std::unexpected(failure("Invalid path: contains a NUL byte"));
  if (!path.starts_with('/')) {
    return std::unexpected(failure("Invalid path: not an absolute path: " + std::string(path)));
  }
  return {};
}

std::expected<std::string, bridge::Reply> path_arg(const json::Value& args, std::string_view key) {
  auto path = text_arg(args, key);
  // A missing or mistyped argument keeps the reply from text_arg; an empty text gets past it but
  // fails the leading slash test.
  if (!path) return path;
  if (auto ok = check_path_text(*path); !ok) return std::unexpected(ok.error());
  return path;
}

}  // namespace tessora::shell::ops
