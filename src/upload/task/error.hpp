// CommandError: the one error value of the upload core and of the upload commands.
//
// Owns the 13 variants, their display text ("IO error: ..."), their debug text (`Io("...")`) and their JSON
// form {"type": name, "message": text}, written and read. Reading failures stay `json::Error` values; the
// caller decides whether to turn them into `Serialization` (see from_json_error).
// This module knows nothing of tasks, events or storage; it must not log.
//
// Thread safety: plain value type.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "support/json.hpp"

namespace tessora::json {
struct Context;  // support/json_record.hpp: where a value came from (stored text or command argument)
}  // namespace tessora::json

namespace tessora::upload {

class CommandError {
 public:
  // Declaration order is the variant index (0..12).
  enum class Kind : std::uint8_t {
    Io,
    InvalidInput,
    Upload,
    Network,
    Auth,
    TaskNotFound,
    Config,
    File,
    Serialization,
    Database,
    StsToken,
    StsTokenExpired,
    Unknown,
  };
  static constexpr int kKindCount = 13;

  CommandError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static CommandError io(std::string m) { return {Kind::Io, std::move(m)}; }
  static CommandError invalid_input(std::string m) { return {Kind::InvalidInput, std::move(m)}; }
  static CommandError upload(std::string m) { return {Kind::Upload, std::move(m)}; }
  static CommandError network(std::string m) { return {Kind::Network, std::move(m)}; }
  static CommandError auth(std::string m) { return {Kind::Auth, std::move(m)}; }
  static CommandError task_not_found(std::string m) { return {Kind::TaskNotFound, std::move(m)}; }
  static CommandError config(std::string m) { return {Kind::Config, std::move(m)}; }
  static CommandError file(std::string m) { return {Kind::File, std::move(m)}; }
  static CommandError serialization(std::string m) { return {Kind::Serialization, std::move(m)}; }
  static CommandError database(std::string m) { return {Kind::Database, std::move(m)}; }
  static CommandError sts_token(std::string m) { return {Kind::StsToken, std::move(m)}; }
  static CommandError sts_token_expired(std::string m) { return {Kind::StsTokenExpired, std::move(m)}; }
  static CommandError unknown(std::string m) { return {Kind::Unknown, std::move(m)}; }

  // Conversions from foreign errors; each keeps only the foreign error's display text.
  // Io carrying the error code's message (e.g. "No such file or directory").
  static CommandError from_io_error(const std::error_code& ec) { return io(ec.message()); }
  // Io carrying an I/O failure text the caller already has (e.g. "early eof").
  static CommandError from_io_error(std::string text) { return io(std::move(text)); }
  // Network carrying the HTTP client's error text.
  static CommandError from_http_error(std::string text) { return network(std::move(text)); }
  // Serialization carrying "<message> at line L column C".
  static CommandError from_json_error(const json::Error& e) { return serialization(e.text()); }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& message() const { return message_; }

  // Display text: the variant's prefix immediately followed by the message ("IO error: x").
  [[nodiscard]] std::string display() const;
  // Debug text: variant name and the debug-quoted message, e.g. `Io("no \"such\" file")`.
  [[nodiscard]] std::string debug() const;

  // Writes {"type":...,"message":...} as the next value of `w`.
  void write_json(json::Writer& w) const;
  // The compact JSON text of write_json.
  [[nodiscard]] std::string to_json() const;

  // Reads the JSON form: an object with string members `type` and `message` in any order, other members
  // skipped; a `type` outside the 13 names gives Unknown "Unknown error type: <type> - <message>".
  // Anything but an object fails with the invalid-type error expecting "a CommandError struct".
  [[nodiscard]] static std::expected<CommandError, json::Error> from_json(const json::Value& v);
  [[nodiscard]] static std::expected<CommandError, json::Error> from_json(const json::Value& v,
                                                                          const json::Context& cx);
  // Parses `text` and reads it as above.
  [[nodiscard]] static std::expected<CommandError, json::Error> parse(std::string_view text);

  friend bool operator==(const CommandError&, const CommandError&) = default;

 private:
  Kind kind_;
  std::string message_;
};

// "Io" ... "Unknown".
[[nodiscard]] std::string_view kind_name(CommandError::Kind kind);
// "IO error: " ... "Unknown error: ".
[[nodiscard]] std::string_view display_prefix(CommandError::Kind kind);

// Writes an optional error: `null` when absent, else the JSON form.
void write_optional_error(json::Writer& w, const std::optional<CommandError>& e);

}  // namespace tessora::upload

// `{}` formats the display text.
template <>
struct fmt::formatter<tessora::upload::CommandError> : fmt::formatter<std::string_view> {
  auto format(const tessora::upload::CommandError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
