// The command frame: what every command call carries, the one reply it gets, and how a command reads its
// JSON arguments with the frame's error texts.
//
// Owns the call and reply shapes and the argument/state error texts; knows no command body and no managed
// object. A command body takes a CommandRequest by value and produces exactly one CommandReply.
//
// Thread safety: plain values; an ArgReader belongs to one call.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json.hpp"
#include "support/json_record.hpp"

namespace tessora::commands {

// One request header as received (value bytes untouched).
struct Header {
  std::string name;
  std::string value;
};

// A command call. Either `args` holds the JSON argument object, or the call is raw: `body` holds the raw
// request bytes. Headers come with raw calls ("read_file_binary", "write_at_position").
struct CommandRequest {
  std::string name;
  std::optional<json::Value> args;  // absent for a raw call
  std::string body;                 // raw body bytes (raw calls only)
  std::vector<Header> headers;

  // A JSON call. `args` REQUIRES: a parsed JSON value (normally an object).
  static CommandRequest json_call(std::string name, json::Value args);
  // A JSON call from text; a text that does not parse gives an empty argument object.
  static CommandRequest json_text_call(std::string name, std::string_view args_text);
  // A raw call with its body and headers.
  static CommandRequest raw_call(std::string name, std::string body, std::vector<Header> headers);

  // First value of the header `name` (case-insensitive), or nullptr.
  [[nodiscard]] const std::string* header(std::string_view name) const;
};

// The one answer of a call. `ok` false for any failure. `raw` true: `body` is raw bytes (application/
// octet-stream); otherwise `body` is JSON text (a value, null, a CommandError object or a JSON string).
struct CommandReply {
  bool ok = false;
  bool raw = false;
  std::string body;

  // Success with a JSON text.
  static CommandReply value(std::string json_text);
  // Success with no value: "null".
  static CommandReply null();
  // Success with raw bytes.
  static CommandReply bytes(std::string data);
  // Failure with a text, answered as a JSON string.
  static CommandReply text_error(std::string_view message);
  // Failure with an already serialised JSON value (a CommandError object).
  static CommandReply json_error(std::string json_text);
};

using ReplyHandler = std::function<void(CommandReply)>;

// "invalid args `key` for command `name`: " + message.
[[nodiscard]] std::string invalid_args_text(std::string_view key, std::string_view command,
                                            std::string_view message);
// "state not managed for field `key` on command `name`. You must call `.manage()` before using this command".
[[nodiscard]] std::string state_not_managed_text(std::string_view key, std::string_view command);

// Reads the arguments of one JSON call. Each getter fails with the invalid-args text (as a JSON-string reply
// ready to answer); a raw call fails every getter.
class ArgReader {
 public:
  explicit ArgReader(const CommandRequest& request) : request_(request) {}

  // A required argument decoded with `decode` (source Argument). Absent key: "missing field `key`".
  template <typename T, typename F>
  [[nodiscard]] std::expected<T, CommandReply> required(std::string_view key, F&& decode) const {
    auto v = lookup(key);
    if (!v) return std::unexpected(std::move(v.error()));
    if (*v == nullptr) return std::unexpected(fail(key, "missing field `" + std::string(key) + "`"));
    auto r = decode(**v, json::Context{json::Source::Argument});
    if (!r) return std::unexpected(fail(key, r.error().text()));
    return std::move(*r);
  }
  // With json::Decode<T>.
  template <typename T>
  [[nodiscard]] std::expected<T, CommandReply> required(std::string_view key) const {
    return required<T>(
        key, [](const json::Value& v, const json::Context& cx) { return json::Decode<T>::read(v, cx); });
  }
  // An optional argument: absent key and null both give nullopt.
  template <typename T>
  [[nodiscard]] std::expected<std::optional<T>, CommandReply> optional(std::string_view key) const {
    auto v = lookup(key);
    if (!v) return std::unexpected(std::move(v.error()));
    if (*v == nullptr || (*v)->is_null()) return std::optional<T>();
    auto r = json::Decode<T>::read(**v, json::Context{json::Source::Argument});
    if (!r) return std::unexpected(fail(key, r.error().text()));
    return std::optional<T>(std::move(*r));
  }

 private:
  // The argument's value (nullptr when absent), or the failure of a raw call.
  [[nodiscard]] std::expected<const json::Value*, CommandReply> lookup(std::string_view key) const;
  [[nodiscard]] CommandReply fail(std::string_view key, std::string_view message) const;

  const CommandRequest& request_;
};

}  // namespace tessora::commands
