/*
 * Masks a text in three passes, each working on the output of the one before: known secrets, then
 * words shaped like access key ids, then long mixed runs of token characters. The mark's asterisks
 * are neither letters, digits nor token characters, so a mark ends a word for the two later passes
 * and is left alone by them. Every pass works on a copy.
 */
#include "support/redact.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace tessora::support {
namespace {

bool is_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool is_upper_or_digit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_token_char(char c) {
  return is_alnum(c) || c == '+' || c == '/' || c == '=' || c == '_' || c == '-';
}

void replace_known(std::string& out, std::string_view secret) {
  // The minimum also keeps out the empty secret, which find would match at every position without
  // end.
  if (secret.size() < kMinKnownSecretLength) return;
  std::size_t at = 0;
  while ((at = out.find(secret, at)) != std::string::npos) {
    out.replace(at, secret.size(), kRedactedMark);
    // Going on behind the mark keeps the search from reading its own output.
    at += kRedactedMark.size();
  }
}

// Length of an access-key-id-shaped word starting at `i`, or 0.
std::size_t key_id_at(std::string_view s, std::size_t i) {
  struct Shape {
    std::string_view prefix;
    std::size_t min_tail;
    bool upper_only;
  };
  static constexpr std::array<Shape, 6> kShapes{{{"AKIA", 12, true},
                                                 {"ASIA", 12, true},
                                                 {"AROA", 12, true},
                                                 {"AIDA", 12, true},
                                                 {"STS.", 8, false},
                                                 {"LTAI", 8, false}}};
  for (const Shape& shape : kShapes) {
    if (s.substr(i, shape.prefix.size()) != shape.prefix) continue;
    std::size_t end = i + shape.prefix.size();
    while (end < s.size() && (shape.upper_only ? is_upper_or_digit(s[end]) : is_alnum(s[end]))) ++end;
    // "AKIA" with 12 capitals behind it gives 16; with 11 the tail is too short and the result is
    // 0.
    if (end - i - shape.prefix.size() >= shape.min_tail) return end - i;
  }
  return 0;
}

}  // namespace

std::string redact_secrets(std::string_view text, std::span<const std::string_view> known) {
  std::string out(text);
  // Longer secrets first, so one that holds another is replaced whole.
  std::vector<std::string_view> secrets(known.begin(), known.end());
  // With "abcd" masked before "abcdef", the text "abcdef" would become "***ef" and show the tail.
  std::sort(secrets.begin(), secrets.end(), [](auto a, auto b) { return a.size() > b.size(); });
  for (std::string_view secret : secrets) replace_known(out, secret);

  std::string ids;
  ids.reserve(out.size());
  for (std::size_t i = 0; i < out.size();) {
    // A shape counts only at the start of a word, so "XAKIA..." is passed over here. The test for
    // 0 comes first because nothing stands before that character.
    if (const std::size_t n = (i == 0 || !is_alnum(out[i - 1])) ? key_id_at(out, i) : 0; n > 0) {
      ids += kRedactedMark;
      i += n;
    } else {
      ids.push_back(out[i++]);
    }
  }

  std::string result;
  result.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size();) {
    if (!is_token_char(ids[i])) {
      result.push_back(ids[i++]);
      continue;
    }
    std::size_t end = i;
    bool upper = false;
    bool lower = false;
    bool digit = false;
    for (; end < ids.size() && is_token_char(ids[end]); ++end) {
      const char c = ids[end];
      digit = digit || (c >= '0' && c <= '9');
      upper = upper || (c >= 'A' && c <= 'Z');
      lower = lower || (c >= 'a' && c <= 'z');
    }
    // All three kinds are needed, so a 64-character lower-case hex digest stays readable.
    if (end - i >= 32 && upper && lower && digit) {
      result += kRedactedMark;
    } else {
      result.append(ids, i, end - i);
    }
    i = end;
  }
  return result;
}

std::string redact_secrets(std::string_view text, std::initializer_list<std::string_view> known) {
  return redact_secrets(text, std::span<const std::string_view>(known.begin(), known.size()));
}

}  // namespace tessora::support
