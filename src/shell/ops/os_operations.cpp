/*
 * Turns the POSIX locale variables into a language tag: choose one value, cut off its tail, check
 * both halves, then rebuild it in fixed letter case. The handler owns the lookup function and
 * repeats the work for each request, so nothing is cached. A value that fails a check becomes
 * nullopt, which is answered as JSON null and not as a failure.
 */
#include "shell/ops/os_operations.hpp"

#include <cstdlib>
#include <string_view>

#include "shell/ops/args.hpp"
#include "support/json.hpp"

namespace tessora::shell::ops {
namespace {

bool all_of(std::string_view text, bool (*test)(char)) {
  for (char c : text) {
    if (!test(c)) return false;
  }
  return true;
}

// Plain ASCII ranges, unlike std::isalpha, do not depend on the process's C locale.
bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

std::optional<std::string> locale_from_env(const EnvLookup& env) {
  std::string_view value;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* text = env(name);
    // The first non-empty value decides even if it is unusable: LC_ALL=C with LANG=de_DE answers
    // null.
    if (text != nullptr && *text != '\0') {
      value = text;
      break;
    }
  }
  // Must come before the test for "C", so that "C.UTF-8" is caught too. Without a match, npos
  // keeps the whole text.
  value = value.substr(0, value.find_first_of(".@"));
  if (value.empty() || value == "C" || value == "POSIX") return std::nullopt;

  const std::size_t sep = value.find('_');
  const std::string_view language = value.substr(0, sep);
  // "zh_" yields an empty territory and is refused below, while "zh" has no separator and is
  // accepted.
  const std::string_view territory =
      sep == std::string_view::npos ? std::string_view() : value.substr(sep + 1);
  if (language.size() < 2 || language.size() > 3 || !all_of(language, is_letter)) return std::nullopt;
  std::string tag;
  for (char c : language) tag += lower(c);
  if (sep == std::string_view::npos) return tag;
  const bool region = (territory.size() == 2 && all_of(territory, is_letter)) ||
                      (territory.size() == 3 && all_of(territory, is_digit));
  if (!region) return std::nullopt;
  tag += '-';
  for (char c : territory) tag += upper(c);
  return tag;
}

void add_os_operations(bridge::OperationTable& table, EnvLookup env) {
  if (!env) env = [](const char* name) -> const char* { return std::getenv(name); };
  table["shell.os.locale"] = [env = std::move(env)](const bridge::Request&) {
    auto tag = locale_from_env(env);
    return json_reply(tag ? json::quote(*tag) : "null");
  };
}

}  // namespace tessora::shell::ops
