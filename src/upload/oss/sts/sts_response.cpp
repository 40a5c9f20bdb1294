/*
 * Turns the body of an STS reply into a StsRecord or a CommandError. parse_sts_response has
 * read_api_response parse the JSON and fill an ApiResponse, which passes the code to
 * deserialize_sts_code and the result to read_record; after that the code decides between record
 * and error. The reply and the record may each come as an object or as an array whose positions
 * follow the key tables. Reading stops at the first mismatch, whose json::Error becomes a network
 * error.
 */
#include "upload/oss/sts/sts_response.hpp"

#include <array>
#include <charconv>
#include <limits>
#include <string_view>
#include <vector>

#include "support/redact.hpp"

namespace tessora::upload {
namespace {

using json::Kind;
using json::Value;

constexpr std::string_view kCodeExpectation = "a string or integer representing a code";

json::Error fail(std::string message, json::Position at) {
  return json::Error{std::move(message), at};
}

// What was found, without its content: values of the reply may be secrets.
std::string_view kind_text(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "boolean";
    case Kind::Number:
      return v.as_number().type == json::Number::Type::Float ? "floating point" : "integer";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  // Reached only when kind() is none of the enumerators above.
  return "value";
}

json::Error invalid_type(const Value& v, std::string_view expected) {
  return fail("invalid type: " + std::string(kind_text(v)) + ", expected " + std::string(expected), v.end());
}

std::expected<std::string, json::Error> read_string(const Value& v) {
  if (v.kind() != Kind::String) return std::unexpected(invalid_type(v, "a string"));
  return v.as_string();
}

std::expected<std::optional<std::string>, json::Error> read_optional_string(const Value& v) {
  // Null gives a successful empty optional, so a null member ends up the same as an absent one.
  if (v.is_null()) return std::optional<std::string>{};
  auto s = read_string(v);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>{std::move(*s)};
}

std::expected<std::optional<std::int32_t>, json::Error> read_optional_i32(const Value& v) {
  if (v.is_null()) return std::optional<std::int32_t>{};
  if (v.kind() == Kind::Number) {
    const json::Number& n = v.as_number();
    // The range is checked before the cast: an Unsigned 2147483647 is taken, 2147483648 is
    // reported as an invalid value.
    if (n.type == json::Number::Type::Unsigned && n.u <= static_cast<std::uint64_t>(INT32_MAX)) {
      return std::optional<std::int32_t>{static_cast<std::int32_t>(n.u)};
    }
    if (n.type == json::Number::Type::Signed && n.i >= INT32_MIN) {
      return std::optional<std::int32_t>{static_cast<std::int32_t>(n.i)};
    }
    // A Float falls through to the type error below, as a string or an object does.
    if (n.type != json::Number::Type::Float)
      return std::unexpected(fail("invalid value: integer, expected i32", v.end()));
  }
  return std::unexpected(invalid_type(v, "i32"));
}

// Rust-style integer text: optional single sign, then one or more ASCII digits.
std::expected<std::int32_t, std::string> parse_code_text(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  bool negative = false;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::unexpected("invalid digit found in string");
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    value = value * 10 + (c - '0');
    // The bound is 2147483648, one above INT32_MAX, so that "-2147483648" still passes once
    // negated. Stopping here keeps the 64-bit value from overflowing on long input; characters
    // after this point are not looked at, so "9999999999x" is reported as too large and not as an
    // invalid digit.
    if (value > static_cast<std::int64_t>(INT32_MAX) + 1) break;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) return std::unexpected("number too large to fit in target type");
  if (value < INT32_MIN) return std::unexpected("number too small to fit in target type");
  return static_cast<std::int32_t>(value);
}

// The order is also the element order of the array form, and record_field lists its members in the
// same order. Changing one without the other would put texts into the wrong fields without an
// error.
constexpr std::array<std::string_view, 7> kRecordKeys = {
    "bucket",         "stsAccessSecurityToken", "stsEndPoint", "stsRegion",
    "stsAccessKeyId", "stsAccessKeySecret",     "key"};

std::string* record_field(StsRecord& r, std::size_t i) {
  std::array<std::string*, 7> fields = {&r.bucket,     &r.sts_access_security_token, &r.sts_end_point,
                                        &r.sts_region, &r.sts_access_key_id,         &r.sts_access_key_secret,
                                        &r.key};
  return fields[i];
}

std::expected<std::optional<StsRecord>, json::Error> read_record(const Value& v, StsRecordKind kind) {
  // A null result counts as no result, which parse_sts_response reports as missing data when the
  // code is 0.
  if (v.is_null()) return std::optional<StsRecord>{};
  const std::string name = "struct " + std::string(record_name(kind));
  StsRecord record;
  if (v.kind() == Kind::Array) {
    const auto& items = v.items();
    for (std::size_t i = 0; i < kRecordKeys.size(); ++i) {
      // The length is checked element by element, so a wrong type early in a short array is
      // reported before its length. Three strings alone give "invalid length 3, expected struct
      // AliyunStsResponse with 7 elements" for the Aliyun kind.
      if (i >= items.size()) {
        return std::unexpected(
            fail(fmt::format("invalid length {}, expected {} with 7 elements", items.size(), name), v.end()));
      }
      auto s = read_string(items[i]);
      if (!s) return std::unexpected(s.error());
      *record_field(record, i) = std::move(*s);
    }
    if (items.size() > kRecordKeys.size()) {
      return std::unexpected(
          fail(fmt::format("invalid length {}, expected fewer elements in array", items.size()), v.end()));
    }
    return std::optional<StsRecord>{std::move(record)};
  }
  if (v.kind() != Kind::Object) return std::unexpected(invalid_type(v, name));
  std::array<bool, 7> seen{};
  for (const json::Member& m : v.members()) {
    for (std::size_t i = 0; i < kRecordKeys.size(); ++i) {
      // A key that matches no entry is passed over, so the service may add members without
      // breaking the reader.
      if (m.key != kRecordKeys[i]) continue;
      // A repeated key is refused before its second value is read, so the first value is never
      // overwritten.
      if (seen[i]) return std::unexpected(fail(fmt::format("duplicate field `{}`", m.key), m.key_end));
      seen[i] = true;
      auto s = read_string(*m.value);
      if (!s) return std::unexpected(s.error());
      *record_field(record, i) = std::move(*s);
    }
  }
  // All seven fields are required here; when several are absent, the first in kRecordKeys order is
  // named.
  for (std::size_t i = 0; i < kRecordKeys.size(); ++i) {
    if (!seen[i]) return std::unexpected(fail(fmt::format("missing field `{}`", kRecordKeys[i]), v.end()));
  }
  return std::optional<StsRecord>{std::move(record)};
}

}  // namespace

std::string_view record_name(StsRecordKind kind) {
  return kind == StsRecordKind::Aliyun ? "AliyunStsResponse" : "AwsS3StsResponse";
}

std::expected<std::int32_t, json::Error> deserialize_sts_code(const Value& v) {
  if (v.kind() == Kind::String) {
    auto code = parse_code_text(v.as_string());
    if (!code) return std::unexpected(fail(code.error(), v.end()));
    return *code;
  }
  // Numbers wrap where strings are refused: an Unsigned 4294967295 becomes -1, but the text
  // "4294967295" fails as too large.
  if (v.kind() == Kind::Number) {
    const json::Number& n = v.as_number();
    // Either sign: the low 32 bits, two's complement.
    if (n.type == json::Number::Type::Unsigned)
      return static_cast<std::int32_t>(static_cast<std::uint32_t>(n.u));
    if (n.type == json::Number::Type::Signed) {
      return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(n.i)));
    }
  }
  return std::unexpected(invalid_type(v, kCodeExpectation));
}

std::expected<ApiResponse, json::Error> read_api_response(std::string_view text, StsRecordKind kind) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  const Value& v = *parsed;
  ApiResponse out;

  // Slots in declaration order: code, message, result, traceId, status.
  auto read_slot = [&](std::size_t slot, const Value& value) -> std::expected<void, json::Error> {
    switch (slot) {
      case 0: {
        auto code = deserialize_sts_code(value);
        if (!code) return std::unexpected(code.error());
        out.code = *code;
        return {};
      }
      case 1: {
        auto s = read_string(value);
        if (!s) return std::unexpected(s.error());
        out.message = std::move(*s);
        return {};
      }
      case 2: {
        auto r = read_record(value, kind);
        if (!r) return std::unexpected(r.error());
        out.result = std::move(*r);
        return {};
      }
      case 3: {
        auto s = read_optional_string(value);
        if (!s) return std::unexpected(s.error());
        out.trace_id = std::move(*s);
        return {};
      }
      // This is slot 4, status; both callers below pass only 0 to 4.
      default: {
        auto s = read_optional_i32(value);
        if (!s) return std::unexpected(s.error());
        out.status = *s;
        return {};
      }
    }
  };

  if (v.kind() == Kind::Array) {
    const auto& items = v.items();
    // The array form needs all five elements, with null standing for an absent result, traceId or
    // status.
    for (std::size_t i = 0; i < 5; ++i) {
      if (i >= items.size()) {
        return std::unexpected(
            fail(fmt::format("invalid length {}, expected struct ApiResponse with 5 elements", items.size()),
                 v.end()));
      }
      if (auto r = read_slot(i, items[i]); !r) return std::unexpected(r.error());
    }
    if (items.size() > 5) {
      return std::unexpected(
          fail(fmt::format("invalid length {}, expected fewer elements in array", items.size()), v.end()));
    }
    return out;
  }
  if (v.kind() != Kind::Object) return std::unexpected(invalid_type(v, "struct ApiResponse"));

  // The index of a key is the slot number given to read_slot, so this order must match its switch.
  static constexpr std::array<std::string_view, 5> kKeys = {"code", "message", "result", "traceId", "status"};
  std::array<bool, 5> seen{};
  for (const json::Member& m : v.members()) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (m.key != kKeys[i]) continue;
      if (seen[i]) return std::unexpected(fail(fmt::format("duplicate field `{}`", m.key), m.key_end));
      seen[i] = true;
      if (auto r = read_slot(i, *m.value); !r) return std::unexpected(r.error());
    }
  }
  // Only code and message are required in the object form; the other three stay empty when absent.
  for (std::size_t i = 0; i < 2; ++i) {
    if (!seen[i]) return std::unexpected(fail(fmt::format("missing field `{}`", kKeys[i]), v.end()));
  }
  return out;
}

std::expected<StsRecord, CommandError> parse_sts_response(std::string_view body, StsRecordKind kind,
                                                          std::span<const std::string_view> secrets) {
  auto reply = read_api_response(body, kind);
  if (!reply)
    return std::unexpected(
        CommandError::network("Failed to parse STS response JSON: " + reply.error().text()));
  if (reply->code == 0) {
    // The record is moved out, which is fine only because this path returns without touching the
    // reply again.
    if (reply->result) return std::move(*reply->result);
    return std::unexpected(CommandError::network("STS API response missing result data"));
  }
  // The message is the service's own text and may echo secrets, so the caller's values are joined
  // by those of a record sent along with the error code. The views point into reply->result, which
  // must stay in place until redact_secrets has run.
  std::vector<std::string_view> known(secrets.begin(), secrets.end());
  if (reply->result) {
    known.insert(known.end(), {reply->result->sts_access_key_secret, reply->result->sts_access_security_token,
                               reply->result->sts_access_key_id, reply->result->key});
  }
  const std::string message = support::redact_secrets(reply->message, known);
  // This code alone gets the auth kind; other nonzero codes become network errors that show the
  // number.
  if (reply->code == kSignInRejectedCode) {
    return std::unexpected(
        CommandError::auth("Authentication failed: " + message + std::string(kSignInRejectedHint)));
  }
  return std::unexpected(
      CommandError::network(fmt::format("STS API returned error code {}: {}", reply->code, message)));
}

bool is_sign_in_rejected(const CommandError& error) {
  // Only the end of the text is tested, not the kind, so code that rewrites such an error must
  // keep the hint last.
  return error.message().ends_with(kSignInRejectedHint);
}

}  // namespace tessora::upload
