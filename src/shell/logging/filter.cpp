/*
 * Turns a directive text into a list of target thresholds plus one base threshold, and decides
 * from them whether a record passes. Filter::build cuts the text at commas and keeps at most one
 * directive per target; enabled() then picks the longest directive covering the record's target
 * and compares level ranks. Nothing changes after building, so enabled() only reads.
 */
#include "shell/logging/filter.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

namespace tessora::shell::logging {
namespace {

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The size test comes first because std::equal reads as many characters from b as a has. The casts
// matter since std::tolower is undefined for negative char values.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Thresholds are level ranks (Trace 0 .. Error 4); "off" lies above them all.
constexpr int kOff = static_cast<int>(log::Level::Error) + 1;

// nullopt: not a level name.
std::optional<int> parse_threshold(std::string_view text) {
  static constexpr std::pair<std::string_view, int> kNames[] = {
      {"trace", static_cast<int>(log::Level::Trace)}, {"debug", static_cast<int>(log::Level::Debug)},
      {"info", static_cast<int>(log::Level::Info)},   {"warn", static_cast<int>(log::Level::Warn)},
      {"error", static_cast<int>(log::Level::Error)}, {"off", kOff},
  };
  for (const auto& [name, rank] : kNames) {
    if (equals_ignoring_case(text, name)) return rank;
  }
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  return !target.empty() && std::none_of(target.begin(), target.end(), [](char c) {
    return c == '=' || c == ' ' || c == '\t' || std::iscntrl(static_cast<unsigned char>(c));
  });
}

// The remainder must be empty or start a new path segment: "sync" against "sync_lib" leaves "_lib"
// and does not match.
bool covers(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  const auto rest = target.substr(directive.size());
  return rest.empty() || rest.starts_with("::");
}

}  // namespace

Filter Filter::build(std::string_view spec, log::Level base) {
  Filter filter;
  filter.base_ = static_cast<int>(base);
  while (!spec.empty()) {
    const auto comma = spec.find(',');
    const auto entry = trim(spec.substr(0, comma));
    // Without a further comma the rest becomes empty, which ends the loop after this entry.
    spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
    if (entry.empty()) continue;

    std::string_view target = entry;
    int threshold = static_cast<int>(log::Level::Trace);
    if (const auto eq = entry.find('='); eq != std::string_view::npos) {
      target = trim(entry.substr(0, eq));
      // Only the first "=" splits the entry, so "a=b=warn" looks up "b=warn" as a level, finds
      // none and is skipped.
      const auto parsed = parse_threshold(trim(entry.substr(eq + 1)));
      if (!parsed) continue;
      threshold = *parsed;
    } else if (parse_threshold(entry)) {
      continue;  // target-less: replaced by `base`
    }
    if (!valid_target(target)) continue;
    // A later directive for the same target replaces the earlier one.
    std::erase_if(filter.targeted_, [&](const Directive& d) { return d.target == target; });
    filter.targeted_.push_back({std::string(target), threshold});
  }
  return filter;
}

bool Filter::enabled(log::Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& directive : targeted_) {
    // Two covering directives of equal length would have the same target, which build() rules out,
    // so the order of the list does not affect the result.
    if (covers(directive.target, target) && (!best || directive.target.size() > best->target.size())) {
      best = &directive;
    }
  }
  // With "sync_lib=warn,sync_lib::upload=trace", a Debug record (1) of "sync_lib::upload::part"
  // passes threshold 0, while one of "sync_lib::db" fails against 3. Off is 5, above Error at 4,
  // so no level reaches it.
  return static_cast<int>(level) >= (best ? best->threshold : base_);
}

}  // namespace tessora::shell::logging
