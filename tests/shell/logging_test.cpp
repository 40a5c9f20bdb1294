/*
 * Runs the installed logging end to end, from a log call through the filter to the console stream
 * and the daily file. Each test takes its directory, manual clock and console from a Fixture or
 * sets up its own, calls init_logging() and holds the returned guard while it logs. The
 * installation is global to the process, so a guard has to be gone before the next one can be
 * created. Because another thread writes the file, tests wait for a marker from the last record
 * before they judge the file's content, or release the guard first.
 */
#include "shell/logging/logging.hpp"

#include "common/fake_clock.hpp"
#include "common/temp_dir.hpp"
#include "support/debug_quote.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace tessora::shell::logging {
namespace {

using namespace std::chrono_literals;

// Used in member initializers and other expressions, where a fatal assertion cannot return; bad
// text is recorded as a failure and a default time is used instead.
support::UtcTime at(std::string_view text) {
  auto time = support::parse_rfc3339(text);
  EXPECT_TRUE(time) << text;
  return time.value_or(support::UtcTime{});
}

// Returns what has reached the file at this moment, or an empty string while the file does not
// exist yet, which lets wait_for_text() poll from the start.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The file is written by the writer thread: wait (bounded) until `marker` has reached it.
std::string wait_for_text(const std::filesystem::path& path, std::string_view marker) {
  // 4000 rounds of 5 ms give at least 20 s before the wait is given up, while a normal run returns
  // after a few rounds.
  for (int i = 0; i < 4000; ++i) {
    auto text = read_text(path);
    // Lines are written in the order they were queued, so a marker from the last record means the
    // earlier ones are in the text as well.
    if (text.find(marker) != std::string::npos) return text;
    std::this_thread::sleep_for(5ms);
  }
  // Not fatal: the caller still gets the text and its own checks can print it.
  ADD_FAILURE() << "\"" << marker << "\" never reached " << path;
  return read_text(path);
}

// "a\nb\n" gives {"a", "b"}: the final newline adds no empty entry, and a last line without a
// newline is kept.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    // The npos case needs its own branch: npos + 1 wraps to 0, which would keep the whole text and
    // loop forever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

// Captures the console output in a temporary file.
class Console {
 public:
  Console() : file_(std::tmpfile()) {}
  ~Console() { std::fclose(file_); }
  // A copy would close the same FILE twice.
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  [[nodiscard]] std::FILE* stream() const { return file_; }
  // Rewinding between writing and reading is required on a stream used for both. Reading up to the
  // end leaves the position there, so later records are appended; a record logged during the read
  // could overwrite earlier text.
  [[nodiscard]] std::string text() const {
    std::fflush(file_);
    std::string out;
    std::rewind(file_);
    char buffer[4096];
    while (const auto n = std::fread(buffer, 1, sizeof buffer, file_)) out.append(buffer, n);
    return out;
  }

 private:
  std::FILE* file_;
};

std::string without_escapes(std::string text) {
  // Bold colours are listed as complete pairs, so an escape the console is not expected to write
  // stays in the text and shows up in the comparison.
  for (const std::string_view escape :
       {"\x1b[32m", "\x1b[33m\x1b[1m", "\x1b[31m\x1b[1m", "\x1b[36m", "\x1b[37m", "\x1b[m"}) {
    for (auto at = text.find(escape); at != std::string::npos; at = text.find(escape)) {
      text.erase(at, escape.size());
    }
  }
  return text;
}

// LoggingOptions carries plain pointers to the clock and the console stream. Tests declare the
// Fixture before the guard, so the guard is destroyed first and those pointers stay valid for as
// long as logging is installed.
struct Fixture {
  test::TempDir temp;
  test::ManualClock clock{at("2025-03-01T08:09:10.123456789Z")};
  Console console;

  // The default is an empty string, not nullopt: it means "no directives" and keeps the tests
  // independent of the environment variable.
  LoggingOptions options(std::optional<std::string> directives = std::string()) {
    LoggingOptions o;
    o.log_dir = temp.path() / "logs";
    o.directives = std::move(directives);
    o.console_stream = console.stream();
    o.clock = &clock;
    return o;
  }
};

TEST(LoggingTest, FirstRecordNamesTheDirectoryOnBothOutputsInTheRecordFormat) {
  Fixture f;
  auto guard = init_logging(f.options());
  ASSERT_TRUE(guard) << guard.error();
  const auto path = f.temp.path() / "logs" / "tessora-sync.log.2025-03-01";
  // The record shows the path in quoted debug form, so the expected text is built with the same
  // function.
  const auto dir = support::debug_path(f.temp.path() / "logs");
  const auto expected =
      "2025-03-01T08:09:10.123456Z  INFO sync_lib::log: Logging initialized. Log files located at: " + dir +
      "\n";

  EXPECT_EQ(wait_for_text(path, "Logging initialized"), expected);
  EXPECT_EQ(guard->log_dir(), f.temp.path() / "logs");
  // The console always carries colour escapes around the level, here into a plain file; the log file never.
  EXPECT_EQ(f.console.text(),
            "2025-03-01T08:09:10.123456Z \x1b[32m INFO\x1b[m sync_lib::log: Logging initialized. "
            "Log files located at: " +
                dir + "\n");
}

TEST(LoggingTest, ColourOfEachLevelOnTheConsoleOnly) {
  Fixture f;
  // TRACE has to be enabled explicitly, as it is dropped by default.
  auto guard = init_logging(f.options("sync_lib=trace"));
  ASSERT_TRUE(guard) << guard.error();
  log::trace("sync_lib", "t");
  log::debug("sync_lib", "d");
  log::warn("sync_lib", "w");
  log::error("sync_lib", "e");
  const auto file = wait_for_text(f.temp.path() / "logs" / "tessora-sync.log.2025-03-01", ": e\n");
  const auto console = lines_of(f.console.text());
  // The first record plus the four logged above; fatal because the entries are indexed next.
  ASSERT_EQ(console.size(), 5u);
  EXPECT_NE(console[1].find("Z \x1b[37mTRACE\x1b[m sync_lib: t"), std::string::npos) << console[1];
  EXPECT_NE(console[2].find("Z \x1b[36mDEBUG\x1b[m sync_lib: d"), std::string::npos) << console[2];
  EXPECT_NE(console[3].find("Z \x1b[33m\x1b[1m WARN\x1b[m sync_lib: w"), std::string::npos) << console[3];
  EXPECT_NE(console[4].find("Z \x1b[31m\x1b[1mERROR\x1b[m sync_lib: e"), std::string::npos) << console[4];
  EXPECT_EQ(file.find('\x1b'), std::string::npos) << file;
  // Stripped of colour, the console must equal the file byte for byte, padding included.
  EXPECT_EQ(without_escapes(f.console.text()), file);
}

TEST(LoggingTest, TheFirstRecordAfterUtcMidnightGoesToTheNewDaysFile) {
  Fixture f;
  // Set before init_logging(), so that the first file is the one for 1 March.
  f.clock.set_wall(at("2025-03-01T23:59:59.500000Z"));
  auto guard = init_logging(f.options());
  ASSERT_TRUE(guard) << guard.error();
  log::info("sync_lib::utils", "before midnight");
  // 23:59:59.5 plus one second is 00:00:00.5 on 2 March.
  f.clock.advance(1s);
  log::info("sync_lib::utils", "after midnight");

  const auto logs = f.temp.path() / "logs";
  const auto next = wait_for_text(logs / "tessora-sync.log.2025-03-02", "after midnight");
  EXPECT_EQ(lines_of(next),
            (std::vector<std::string>{"2025-03-02T00:00:00.500000Z  INFO sync_lib::utils: after midnight"}));
  // No second wait is needed: this day's line was queued before the one already found in the next
  // file.
  const auto first = read_text(logs / "tessora-sync.log.2025-03-01");
  EXPECT_NE(first.find("23:59:59.500000Z  INFO sync_lib::utils: before midnight"), std::string::npos)
      << first;
  EXPECT_EQ(first.find("after midnight"), std::string::npos) << first;
}

TEST(LoggingTest, ARestartOnTheSameUtcDayAppendsAndOneAfterMidnightStartsANewFile) {
  Fixture f;
  const auto logs = f.temp.path() / "logs";
  // The guard goes out of scope at the end of each round, so the second round is a restart, one
  // hour later (09:09) on the same day.
  for (const auto* marker : {"first start", "second start"}) {
    auto guard = init_logging(f.options());
    ASSERT_TRUE(guard) << guard.error();
    log::info("sync_lib", "{}", marker);
    wait_for_text(logs / "tessora-sync.log.2025-03-01", marker);
    f.clock.advance(1h);
  }
  // One microsecond past midnight, the smallest step the record format can show.
  f.clock.set_wall(at("2025-03-02T00:00:00.000001Z"));
  {
    auto guard = init_logging(f.options());
    ASSERT_TRUE(guard) << guard.error();
    EXPECT_TRUE(std::filesystem::exists(logs / "tessora-sync.log.2025-03-02")) << "created at set-up";
    log::info("sync_lib", "third start");
    wait_for_text(logs / "tessora-sync.log.2025-03-02", "third start");
  }

  const auto day1 = lines_of(read_text(logs / "tessora-sync.log.2025-03-01"));
  // Two starts with two lines each: the set-up record and the marker.
  ASSERT_EQ(day1.size(), 4u);
  EXPECT_NE(day1[1].find("first start"), std::string::npos);
  EXPECT_NE(day1[2].find("Logging initialized"), std::string::npos);
  EXPECT_NE(day1[3].find("second start"), std::string::npos);
  EXPECT_EQ(lines_of(read_text(logs / "tessora-sync.log.2025-03-02")).size(), 2u);
}

TEST(LoggingTest, BothOutputsKeepAndDropTheSameRecordsPerDirectives) {
  struct Record {
    log::Level level;
    std::string_view target;
    bool kept;
  };
  struct Case {
    std::string directives;
    std::vector<Record> records;
  } cases[] = {
      {"",
       {{log::Level::Debug, "sync_lib::log", true},
        {log::Level::Trace, "sync_lib::log", false},
        {log::Level::Debug, "libsecret", true}}},
      {"warn", {{log::Level::Debug, "sync_lib::utils", true}, {log::Level::Trace, "sync_lib::utils", false}}},
      {"sync_lib::upload=warn",
       {{log::Level::Info, "sync_lib::upload", false},
        {log::Level::Info, "sync_lib::upload::scheduler", false},
        {log::Level::Warn, "sync_lib::upload::scheduler", true},
        {log::Level::Debug, "sync_lib::tray", true}}},
      {"sync_lib::upload=trace,bogus=loud",
       {{log::Level::Trace, "sync_lib::upload::uploader", true},
        {log::Level::Trace, "sync_lib::tray", false},
        {log::Level::Debug, "bogus", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directives);
    Fixture f;
    auto guard = init_logging(f.options(c.directives));
    ASSERT_TRUE(guard) << guard.error();
    // The set-up record is INFO from sync_lib::log, which none of the cases silences.
    std::vector<std::string> expected = {"Logging initialized"};
    for (std::size_t i = 0; i < c.records.size(); ++i) {
      const auto message = "record " + std::to_string(i);
      log::emit(c.records[i].level, c.records[i].target, message);
      if (c.records[i].kept) expected.push_back(std::string(c.records[i].target) + ": " + message);
    }
    // ERROR passes the filter in every case, so this record can serve as the end marker. Records
    // that should have been dropped were logged before it and would be visible by then.
    log::error("sync_lib::end", "end");
    expected.push_back("sync_lib::end: end");

    const auto file =
        wait_for_text(f.temp.path() / "logs" / "tessora-sync.log.2025-03-01", "sync_lib::end: end");
    for (const auto& text : {file, without_escapes(f.console.text())}) {
      const auto lines = lines_of(text);
      // The count exposes a record that was kept by mistake; the loop below then checks content
      // and order.
      ASSERT_EQ(lines.size(), expected.size()) << text;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_NE(lines[i].find(expected[i]), std::string::npos) << lines[i] << " / " << expected[i];
      }
    }
  }
}

TEST(LoggingTest, DirectivesComeFromTheEnvironmentWhenNotGiven) {
  Fixture f;
  ::setenv(std::string(kFilterEnvVar).c_str(), "sync_lib::upload=trace,info", 1);
  // With nullopt the directives are read from the environment during this call, so the variable
  // can be removed right after it and does not leak into later tests.
  auto guard = init_logging(f.options(std::nullopt));
  ::unsetenv(std::string(kFilterEnvVar).c_str());
  ASSERT_TRUE(guard) << guard.error();
  log::trace("sync_lib::upload::scheduler", "traced");
  log::trace("sync_lib::log", "dropped");
  // Also tests the target-less "info": it is replaced by DEBUG, otherwise this record would be
  // dropped and the wait below would fail.
  log::debug("sync_lib::log", "end");
  const auto file = wait_for_text(f.temp.path() / "logs" / "tessora-sync.log.2025-03-01", "end");
  EXPECT_NE(file.find("TRACE sync_lib::upload::scheduler: traced"), std::string::npos) << file;
  EXPECT_EQ(file.find("dropped"), std::string::npos) << file;
}

TEST(LoggingTest, ABackslashInTheDirectoryIsDoubledInTheFirstRecord) {
  Fixture f;
  auto options = f.options();
  // On POSIX a backslash is an ordinary character in a file name, so this is a single directory
  // called new\logs.
  options.log_dir = f.temp.path() / R"(new\logs)";
  auto guard = init_logging(options);
  ASSERT_TRUE(guard) << guard.error();
  const auto text = wait_for_text(options.log_dir / "tessora-sync.log.2025-03-01", "Logging initialized");
  EXPECT_NE(text.find("Log files located at: \"" + f.temp.path().string() + R"(/new\\logs")"),
            std::string::npos)
      << text;
}

TEST(LoggingTest, SetUpFailuresAreErrorsAndLeaveTheStandardErrorSink) {
  test::TempDir temp;
  std::ofstream(temp.path() / "plain-file") << "x";
  std::filesystem::create_directories(temp.path() / "taken" / "tessora-sync.log.2025-03-01");
  // The file errors are those of DailyFile::open() behind a prefix naming the failed step; a queue
  // of zero lines is refused with its own message.
  struct Case {
    std::filesystem::path dir;
    std::size_t queue_lines;
    std::string error;
  } cases[] = {
      {temp.path() / "plain-file" / "logs", kDefaultQueueLines,
       "initializing rolling file appender failed: failed to create log directory: Not a directory (os error "
       "20)"},
      {temp.path() / "taken", kDefaultQueueLines,
       "initializing rolling file appender failed: failed to create initial log file: Is a directory (os "
       "error 21)"},
      {temp.path() / "logs", 0, "log queue size must be positive"},
  };
  test::ManualClock clock{at("2025-03-01T08:00:00Z")};
  for (const auto& c : cases) {
    LoggingOptions options;
    options.log_dir = c.dir;
    options.console = false;
    options.queue_lines = c.queue_lines;
    options.clock = &clock;
    const auto guard = init_logging(options);
    ASSERT_FALSE(guard) << c.dir;
    EXPECT_EQ(guard.error(), c.error);
  }
  // None of the failed calls may leave a sink installed, so a record logged now has to appear on
  // standard error.
  testing::internal::CaptureStderr();
  log::info("sync_lib::log", "still on standard error");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("still on standard error"), std::string::npos);
}

TEST(LoggingTest, OneInstallationAtATimeAndTheGuardRestoresStandardError) {
  Fixture f;
  auto guard = init_logging(f.options());
  ASSERT_TRUE(guard) << guard.error();

  Fixture other;
  const auto second = init_logging(other.options());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "failed to set global default subscriber");
  // The refused second call must not disturb the first installation, which still receives records.
  log::info("sync_lib", "still to the first");
  wait_for_text(f.temp.path() / "logs" / "tessora-sync.log.2025-03-01", "still to the first");

  // Moving keeps one installation; destroying the last owner restores standard error and frees the slot.
  auto moved = std::move(*guard);
  // Overwriting the result destroys the moved-from guard inside it, while `moved` still owns the
  // installation.
  guard = std::unexpected(std::string("moved"));
  { [[maybe_unused]] auto last = std::move(moved); }
  testing::internal::CaptureStderr();
  log::info("sync_lib", "after the guard");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("after the guard"), std::string::npos);
  // The console stream outlives the guard, so it can show that nothing more was written to it.
  EXPECT_EQ(f.console.text().find("after the guard"), std::string::npos);
  // Succeeds with the options refused earlier, which shows that the slot was taken and the options
  // were not at fault.
  auto again = init_logging(other.options());
  EXPECT_TRUE(again) << again.error();
}

TEST(LoggingTest, GlibRecordsArriveWithTheirDomainAsTarget) {
  Fixture f;
  // Silences one GLib domain, to show that GLib records pass through the same filter as the
  // program's own.
  auto guard = init_logging(f.options("tessora-quiet=off"));
  ASSERT_TRUE(guard) << guard.error();
  // GLib's MESSAGE level has no counterpart among the log levels and arrives as INFO.
  g_log("tessora-glib", G_LOG_LEVEL_MESSAGE, "message %d", 1);
  g_log("tessora-glib", G_LOG_LEVEL_DEBUG, "debug %d", 2);
  g_log("tessora-quiet", G_LOG_LEVEL_WARNING, "filtered");
  log::info("sync_lib", "end");
  const auto file = wait_for_text(f.temp.path() / "logs" / "tessora-sync.log.2025-03-01", "sync_lib: end");
  EXPECT_NE(file.find(" INFO tessora-glib: message 1\n"), std::string::npos) << file;
  EXPECT_NE(file.find("DEBUG tessora-glib: debug 2\n"), std::string::npos) << file;
  EXPECT_EQ(file.find("filtered"), std::string::npos) << file;
}

// The hosts release the guard at the end of their run and then end the process at once: every line logged
// before the release is in the file when the release returns.
TEST(LoggingTest, ReleasingTheGuardWritesTheQueuedLinesFirst) {
  Fixture f;
  auto options = f.options();
  options.console = false;
  {
    auto guard = init_logging(options);
    ASSERT_TRUE(guard);
    // Many lines in quick succession, so that the writer thread may still be behind when the guard
    // is released.
    for (int i = 0; i < 2000; ++i) log::info("sync_lib", "line {}", i);
    log::info("sync_lib", "exit requested, code: Some(0)");
  }
  // Read once, without wait_for_text(): polling would hide a guard that returns before the queue
  // is written.
  const auto text = read_text(f.temp.path() / "logs" / "tessora-sync.log.2025-03-01");
  EXPECT_NE(text.find("line 1999\n"), std::string::npos);
  EXPECT_NE(text.find(" INFO sync_lib: exit requested, code: Some(0)\n"), std::string::npos);
}

// The process may end while lines are queued or being written, with or without the guard's destructor.
TEST(LoggingDeathTest, ExitWithLinesInFlightEndsCleanly) {
  // This style runs the test binary anew for the child process, instead of continuing from a fork
  // that may have happened while other threads were running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool destroy_guard : {false, true}) {
    // The guard is static, so std::exit runs its destructor. In the other variant it is first
    // moved to a heap object that is not deleted, so the writer thread is still running while the
    // process shuts down.
    EXPECT_EXIT(
        {
          test::TempDir temp;
          LoggingOptions options;
          options.log_dir = temp.path();
          options.console = false;
          options.queue_lines = 64;
          static std::optional<LoggingGuard> guard;
          guard.emplace(std::move(init_logging(options).value()));
          std::vector<std::jthread> threads;
          for (int t = 0; t < 3; ++t) {
            // 60000 lines from three threads meet a queue of 64, so it is under constant pressure
            // and lines may be dropped; the exit code is checked, not the content.
            threads.emplace_back([] {
              for (int i = 0; i < 20000; ++i) log::info("sync_lib::exit", "line {}", i);
            });
          }
          threads.clear();
          if (!destroy_guard) new std::optional<LoggingGuard>(std::move(guard));  // never destroyed
          std::filesystem::remove_all(temp.path());  // std::exit skips the destructor
          std::exit(0);
        },
        testing::ExitedWithCode(0), "")
        << (destroy_guard ? "guard destroyed at exit" : "guard kept");
  }
}

}  // namespace
}  // namespace tessora::shell::logging
