/*
 * Converts CommandError to display, debug and JSON text and reads the JSON form back. Two tables
 * indexed by the numeric value of Kind supply the words, and the name table works in both
 * directions: writing looks a name up by index, reading searches for the name and turns its index
 * back into a Kind.
 */
#include "upload/task/error.hpp"

#include <array>

#include "support/debug_quote.hpp"
#include "support/json_record.hpp"

namespace tessora::upload {
namespace {

// Entries must follow the declaration order of Kind. Too few entries would still compile and leave
// empty names at the end. Renaming one makes JSON written under the old name read back as Unknown.
constexpr std::array<std::string_view, CommandError::kKindCount> kNames = {
    "Io",           "InvalidInput",    "Upload",  "Network",       "Auth",
    "TaskNotFound", "Config",          "File",    "Serialization", "Database",
    "StsToken",     "StsTokenExpired", "Unknown",
};

constexpr std::array<std::string_view, CommandError::kKindCount> kPrefixes = {
    "IO error: ",
    "Invalid input: ",
    "Upload error: ",
    "Network error: ",
    "Authentication error: ",
    "Task not found: ",
    "Configuration error: ",
    "File error: ",
    "Serialization error: ",
    "Database error: ",
    "STS token error: ",
    "STS token expired: ",
    "Unknown error: ",
};

}  // namespace

// The index is not range-checked, so kind must be one of the declared enumerators.
std::string_view kind_name(CommandError::Kind kind) {
  return kNames[static_cast<std::size_t>(kind)];
}

std::string_view display_prefix(CommandError::Kind kind) {
  return kPrefixes[static_cast<std::size_t>(kind)];
}

std::string CommandError::display() const {
  std::string out(display_prefix(kind_));
  out += message_;
  return out;
}

std::string CommandError::debug() const {
  std::string out(kind_name(kind_));
  out += '(';
  out += support::debug_quote(message_);
  out += ')';
  return out;
}

void CommandError::write_json(json::Writer& w) const {
  w.begin_object().key("type").string(kind_name(kind_)).key("message").string(message_).end_object();
}

std::string CommandError::to_json() const {
  json::Writer w;
  write_json(w);
  return w.take();
}

void write_optional_error(json::Writer& w, const std::optional<CommandError>& e) {
  if (e) {
    e->write_json(w);
  } else {
    // An explicit null still supplies a value, so a key written just before the call is not left
    // without one.
    w.null();
  }
}

std::expected<CommandError, json::Error> CommandError::from_json(const json::Value& v,
                                                                 const json::Context& cx) {
  static constexpr std::string_view kFields[] = {"type", "message"};
  // Only the object form: an array is not a positional CommandError.
  json::RecordReader r(v, cx, "CommandError", kFields,
                       json::RecordOptions{.array_form = false, .expected = "a CommandError struct"});
  std::string type;
  std::string message;
  r.field("type", type).field("message", message);
  // Must come before the lookup, since type and message are meaningful only when both fields were
  // read.
  if (auto ok = r.status(); !ok) return std::unexpected(ok.error());
  // The match is exact and case-sensitive, so "io" ends up as Unknown. An error that fell back to
  // Unknown is written with the type "Unknown", which is in the table, so reading it again adds no
  // second prefix.
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == type) return CommandError(static_cast<Kind>(i), std::move(message));
  }
  // A name this build does not know survives inside the message of Unknown.
  return CommandError(Kind::Unknown, "Unknown error type: " + type + " - " + message);
}

std::expected<CommandError, json::Error> CommandError::parse(std::string_view text) {
  return json::from_text<CommandError>(
      text, [](const json::Value& v, const json::Context& cx) { return from_json(v, cx); });
}

std::expected<CommandError, json::Error> CommandError::from_json(const json::Value& v) {
  return from_json(v, json::Context{});
}

}  // namespace tessora::upload
