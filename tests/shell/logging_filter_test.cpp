/*
 * Checks which records a directive string lets through and how a record is laid out as a line of
 * text. Both parts are table-driven: the filter cases build a Filter from a string and ask it
 * about one level and target, and the format cases parse a timestamp and compare the whole
 * resulting line. No logging is installed, so the cases do not affect one another.
 */
#include "shell/logging/filter.hpp"
#include "shell/logging/record_format.hpp"

#include <gtest/gtest.h>

namespace tessora::shell::logging {
namespace {

using log::Level;

TEST(LoggingFilterTest, KeepsAndDropsRecordsPerDirectives) {
  // Targets match by whole "::" segments: "sync_lib::upload=warn" covers
  // sync_lib::upload::scheduler, but leaves sync_lib::uploader and the parent sync_lib at DEBUG. A
  // target given without a level lets even TRACE through, while an entry with an empty level, as
  // in "sync_lib::log=", is skipped and the target stays at DEBUG.
  struct Case {
    std::string_view directives;
    Level level;
    std::string_view target;
    bool kept;
  } cases[] = {
      // No directives: DEBUG and more severe everywhere, TRACE nowhere.
      {"", Level::Debug, "sync_lib::log", true},
      {"", Level::Error, "sync_lib::upload::scheduler", true},
      {"", Level::Debug, "libsecret", true},
      {"", Level::Trace, "sync_lib::log", false},
      // A target-less level is replaced by the DEBUG directive.
      {"warn", Level::Debug, "sync_lib::utils", true},
      {"error", Level::Info, "sync_lib::utils", true},
      {"trace", Level::Trace, "sync_lib::utils", false},
      {"off", Level::Debug, "sync_lib::utils", true},
      // A targeted directive sets its target and the targets below it.
      {"sync_lib::upload=warn", Level::Info, "sync_lib::upload", false},
      {"sync_lib::upload=warn", Level::Info, "sync_lib::upload::scheduler", false},
      {"sync_lib::upload=warn", Level::Warn, "sync_lib::upload::scheduler", true},
      {"sync_lib::upload=warn", Level::Debug, "sync_lib::log", true},
      {"sync_lib::upload=warn", Level::Debug, "sync_lib::uploader", true},
      {"sync_lib::upload=warn", Level::Debug, "sync_lib", true},
      {"sync_lib::upload=trace", Level::Trace, "sync_lib::upload::checkpoint", true},
      {"sync_lib::upload=trace", Level::Trace, "sync_lib::log", false},
      {"sync_lib::upload", Level::Trace, "sync_lib::upload", true},
      {"sync_lib::log=off", Level::Error, "sync_lib::log", false},
      {"sync_lib::log=WARN", Level::Info, "sync_lib::log", false},
      // The longest matching target wins, whatever the order.
      {"sync_lib=error,sync_lib::upload=trace", Level::Trace, "sync_lib::upload::scheduler", true},
      {"sync_lib=error,sync_lib::upload=trace", Level::Warn, "sync_lib::log", false},
      {"sync_lib::upload=trace,sync_lib=error", Level::Trace, "sync_lib::upload", true},
      // A later directive for the same target replaces the earlier one.
      {"sync_lib::log=error,sync_lib::log=info", Level::Info, "sync_lib::log", true},
      // Blanks are ignored; invalid entries are skipped and the rest still apply.
      {" sync_lib::log = warn ,", Level::Info, "sync_lib::log", false},
      {"sync_lib::log=loud,sync_lib::db=error", Level::Info, "sync_lib::log", true},
      {"sync_lib::log=loud,sync_lib::db=error", Level::Warn, "sync_lib::db", false},
      {"=error,sync_lib::db=error", Level::Info, "sync_lib::log", true},
      {"a=b=c,sync_lib::db=error", Level::Warn, "sync_lib::db", false},
      {"sync_lib::log=,,sync_lib::db=error", Level::Debug, "sync_lib::log", true},
  };
  for (const auto& c : cases) {
    // The message repeats the case's input, since the failing line number is the same for the
    // whole table.
    EXPECT_EQ(Filter::build(c.directives).enabled(c.level, c.target), c.kept)
        << "directives \"" << c.directives << "\", " << log::level_name(c.level) << " " << c.target;
  }
}

TEST(LoggingFilterTest, BaseLevelIsTheLevelOfEveryTargetWithoutDirective) {
  // The directive is more verbose than the base here, which shows that the base is a default for
  // unmatched targets and not a ceiling on the directives.
  const auto filter = Filter::build("sync_lib::upload=debug", Level::Warn);
  EXPECT_FALSE(filter.enabled(Level::Info, "sync_lib::log"));
  EXPECT_TRUE(filter.enabled(Level::Warn, "sync_lib::log"));
  EXPECT_TRUE(filter.enabled(Level::Debug, "sync_lib::upload"));
}

TEST(LoggingRecordFormatTest, TimeLevelTargetAndMessage) {
  // Fractions are cut to six digits, not rounded: .999999999 becomes .999999, where rounding up
  // would carry 1999-12-31T23:59:59 into the year 2000. Shorter fractions are filled with zeros,
  // so .5 becomes .500000 and a missing fraction .000000.
  struct Case {
    std::string_view time;
    Level level;
    std::string_view target;
    std::string_view message;
    std::string_view line;
  } cases[] = {
      {"2025-03-01T08:09:10.123456789Z", Level::Info, "sync_lib::log", "Logging initialized.",
       "2025-03-01T08:09:10.123456Z  INFO sync_lib::log: Logging initialized.\n"},
      {"2025-03-01T00:00:00Z", Level::Trace, "a", "t", "2025-03-01T00:00:00.000000Z TRACE a: t\n"},
      {"1999-12-31T23:59:59.999999999Z", Level::Debug, "sync_lib::utils", "x=1 y=2",
       "1999-12-31T23:59:59.999999Z DEBUG sync_lib::utils: x=1 y=2\n"},
      {"2025-03-01T08:09:10.5Z", Level::Warn, "libsecret", "",
       "2025-03-01T08:09:10.500000Z  WARN libsecret: \n"},
      {"2025-03-01T08:09:10.000001Z", Level::Error, "sync_lib::db", "failed",
       "2025-03-01T08:09:10.000001Z ERROR sync_lib::db: failed\n"},
  };
  for (const auto& c : cases) {
    const auto time = support::parse_rfc3339(c.time);
    // Fatal, because the time is dereferenced on the next line.
    ASSERT_TRUE(time) << c.time;
    const auto line = format_record(*time, c.level, c.target, c.message);
    EXPECT_EQ(line, c.line);
    // The time always takes 27 characters and a space follows, so in these lines the level starts
    // at offset 28. Padding on the left to five characters (" INFO", "TRACE") keeps the target in
    // a fixed column too.
    EXPECT_EQ(line.substr(kLevelColumn, kLevelWidth), padded_level(c.level));
  }
}

}  // namespace
}  // namespace tessora::shell::logging
