// Argument readers and reply builders shared by the plain shell operations (src/shell/ops/).
//
// An operation's arguments are the JSON object of the request body ("{}" or an empty body for none). A
// failure is a `bridge::Reply` with status 400 and a JSON string, ready to return; readers never throw.
// Path arguments are refused when they hold a NUL byte ("Invalid path: contains a NUL byte") or are not
// absolute ("Invalid path: not an absolute path: " + path), the texts of the core's local-file commands.
//
// Plain functions, safe on any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shell/bridge/message.hpp"
#include "support/json.hpp"

namespace tessora::shell::ops {

// 200 with `json` (already JSON text).
[[nodiscard]] bridge::Reply json_reply(std::string json);
// 400 with `message` as a JSON string.
[[nodiscard]] bridge::Reply failure(std::string_view message);
// 400 with `json` (already JSON text), for operations whose failure is an object.
[[nodiscard]] bridge::Reply failure_json(std::string json);

// The body's JSON object. Fails with "Invalid arguments: " + the reader's text, or "Invalid arguments:
// expected a JSON object".
[[nodiscard]] std::expected<json::Value, bridge::Reply> parse_args(const bridge::Request& request);

// The text member `key`. Fails with "Missing argument: " + key, or "Invalid argument " + key + ": expected
// a text".
[[nodiscard]] std::expected<std::string, bridge::Reply> text_arg(const json::Value& args,
                                                                 std::string_view key);

// The boolean member `key`; `fallback` when absent or null. Fails with "Invalid argument " + key + ":
// expected a boolean".
[[nodiscard]] std::expected<bool, bridge::Reply> bool_arg(const json::Value& args, std::string_view key,
                                                          bool fallback);

// Refuses a path with a NUL byte or a relative path (the texts above).
[[nodiscard]] std::expected<void, bridge::Reply> check_path_text(std::string_view path);

// The text member `key`, checked as a path.
[[nodiscard]] std::expected<std::string, bridge::Reply> path_arg(const json::Value& args,
                                                                 std::string_view key);

}  // namespace tessora::shell::ops
