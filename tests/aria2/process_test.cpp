/*
 * Runs short shell scripts as child processes and checks what is reported about them: output
 * lines, exit code or signal, and launch errors. A test writes a script into a temporary folder,
 * spawns it with an event handler, waits for the exit and then reads the collected events. The
 * handler runs on another thread, so events are gathered under a mutex and examined as a copy.
 * Later tests cover a set of children, the search for a program on PATH, and how engine output
 * becomes log records.
 */
#include "aria2/process.hpp"

#include <fcntl.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <vector>

#include "aria2/aria2_client.hpp"
#include "engine_fixture.hpp"
#include "support/log.hpp"

namespace tessora::aria2 {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using test::write_script;

// Collects a child's events.
struct Events {
  std::mutex mutex;
  std::vector<ChildEvent> items;
  // The handler points back at this object, so tests declare their Events before the child that
  // reports to it.
  ChildEventHandler handler() {
    return [this](const ChildEvent& e) {
      std::lock_guard lock(mutex);
      items.push_back(e);
    };
  }
  std::vector<ChildEvent> snapshot() {
    std::lock_guard lock(mutex);
    return items;
  }
};

// The script covers three line endings on standard error: a plain newline, a carriage return with
// newline, and a last line with none.
TEST(ChildProcessTest, DeliversLinesInOrderThenTerminationAndReapsTheChild) {
  TempDir dir;
  const auto script =
      write_script(dir.path() / "talk.sh",
                   "echo out-1\necho err-1 >&2\nprintf 'err-2\\r\\n' >&2\nprintf 'tail' >&2\nexit 3");
  Events events;
  auto child = Child::spawn(script, {}, events.handler());
  ASSERT_TRUE(child) << child.error();
  // The termination event has been delivered once this returns, so the snapshot below is complete.
  ASSERT_TRUE((*child)->wait_for_exit(5s));
  EXPECT_FALSE((*child)->running());

  std::vector<std::string> err;
  std::vector<std::string> out;
  std::optional<Termination> end;
  for (const auto& e : events.snapshot()) {
    // Once end is set, another event of whatever kind fails here, which proves that the
    // termination comes last.
    ASSERT_FALSE(end.has_value()) << "an event arrived after the termination";
    if (auto* l = std::get_if<StderrLine>(&e)) err.push_back(l->bytes);
    if (auto* l = std::get_if<StdoutLine>(&e)) out.push_back(l->bytes);
    if (auto* t = std::get_if<Termination>(&e)) end = *t;
  }
  // The carriage return is gone from err-2, and the unfinished "tail" is still delivered. The
  // streams are compared separately, as no order between them is promised.
  EXPECT_EQ(err, (std::vector<std::string>{"err-1", "err-2", "tail"}));
  EXPECT_EQ(out, (std::vector<std::string>{"out-1"}));
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->code, 3);
  EXPECT_FALSE(end->signal.has_value());
  // Reaped: no zombie of that pid is left.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string((*child)->pid())));
}

TEST(ChildProcessTest, ChildInheritsNoDescriptorButItsStandardStreams) {
  TempDir dir;
  const auto marker = dir.path() / "marker";
  std::ofstream(marker) << "x";
  // A descriptor without close-on-exec, as a careless library might leave one.
  const int leaked = ::open(marker.c_str(), O_RDONLY);
  ASSERT_GE(leaked, 0);
  // The script prints the target of each of its open descriptors, then reads a line. With standard
  // input at its end, read returns at once and x stays empty.
  const auto script = write_script(dir.path() / "fds.sh",
                                   "for f in /proc/$$/fd/*; do readlink \"$f\" >&2; done\n"
                                   "read x; echo \"stdin:$x\" >&2");
  Events events;
  auto child = Child::spawn(script, {}, events.handler());
  ::close(leaked);
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE((*child)->wait_for_exit(5s));

  std::vector<std::string> err;
  for (const auto& e : events.snapshot()) {
    if (auto* l = std::get_if<StderrLine>(&e)) err.push_back(l->bytes);
  }
  ASSERT_FALSE(err.empty());
  for (const auto& target : err) EXPECT_NE(target, marker.string()) << "the child inherited a descriptor";
  // The shell sorts the names matched by the pattern, so descriptor 0 is printed first.
  EXPECT_EQ(err.front(), "/dev/null");  // standard input
  EXPECT_EQ(err.back(), "stdin:");      // at its end at once
}

TEST(ChildProcessTest, StopEscalatesToKillWhenTermIsIgnored) {
  TempDir dir;
  const auto script =
      write_script(dir.path() / "stubborn.sh", "trap '' TERM\necho ready >&2\nwhile :; do sleep 0.05; done");
  Events events;
  auto child = Child::spawn(script, {}, events.handler());
  ASSERT_TRUE(child) << child.error();
  // The script prints "ready" only after setting its trap. A TERM sent earlier would end the shell
  // and no KILL would be needed.
  ASSERT_TRUE(test::eventually([&] { return !events.snapshot().empty(); }));

  // TERM is ignored, so the first wait always runs out; the grace is long enough for the KILL to be reaped on
  // a loaded machine.
  ASSERT_TRUE((*child)->stop(2s));
  EXPECT_FALSE((*child)->running());
  const auto last = events.snapshot().back();
  ASSERT_TRUE(std::holds_alternative<Termination>(last));
  EXPECT_EQ(std::get<Termination>(last).signal, SIGKILL);
  // Signalling an ended child does nothing and succeeds.
  EXPECT_TRUE((*child)->signal(SIGTERM));
  // The child is already reaped, so even a short grace is enough.
  EXPECT_TRUE((*child)->stop(100ms));
}

TEST(ChildProcessTest, StartFailureIsAnErrorText) {
  // A program that cannot be executed is reported by spawn itself, so the caller gets no child to
  // wait for.
  auto child = Child::spawn("/nonexistent/aria2c", {}, [](const ChildEvent&) {});
  ASSERT_FALSE(child);
  EXPECT_NE(child.error().find("No such file or directory"), std::string::npos) << child.error();
}

TEST(ChildProcessTest, ChildSetForgetsEndedChildrenAndStopsTheRest) {
  TempDir dir;
  ChildSet set;
  auto quick = Child::spawn(write_script(dir.path() / "quick.sh", "exit 0"), {}, [](const ChildEvent&) {});
  auto slow =
      Child::spawn(write_script(dir.path() / "slow.sh", "exec sleep 30"), {}, [](const ChildEvent&) {});
  ASSERT_TRUE(quick && slow);
  // The set receives a copy of the handle; the test keeps its own to wait on and to compare pids.
  set.add(*quick);
  set.add(*slow);
  ASSERT_TRUE((*quick)->wait_for_exit(5s));
  // Nothing removed the quick child explicitly: having ended is enough for it to be left out. The
  // size is asserted before front() is used.
  ASSERT_EQ(set.running().size(), 1u);
  EXPECT_EQ(set.running().front()->pid(), (*slow)->pid());
  EXPECT_TRUE(set.stop_all(2s));
  EXPECT_TRUE(set.running().empty());
}

TEST(ChildProcessTest, FindExecutableSearchesAbsolutePathEntries) {
  TempDir dir;
  write_script(dir.path() / "tool-x", "exit 0");
  // Copied into a string, because the pointer from getenv may not survive the setenv that follows.
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", ("relative:" + dir.path().string()).c_str(), 1);
  auto found = find_executable("tool-x");
  auto missing = find_executable("tool-y");
  ::setenv("PATH", saved.c_str(), 1);
  // Results are checked only after PATH is restored, so a failed assertion cannot leave the
  // changed value to later tests.
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, dir.path() / "tool-x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "tool-y not found beside the program or on PATH");
}

TEST(EngineOutputLogTest, LogsStandardErrorAndTerminationButNotStandardOutput) {
  TempDir dir;
  const std::string secret = "s3cr3t-value";
  // The octal escape 377 makes the byte 255, which never occurs in valid UTF-8. The same line also
  // prints the secret, so one message tests both replacements.
  const auto script =
      write_script(dir.path() / "engine.sh",
                   "echo quiet\necho first >&2\nprintf 'bad \\377 byte %s\\n' s3cr3t-value >&2\nexit 1");
  log::CaptureSink capture;
  auto child = Child::spawn(script, {}, [&](const ChildEvent& e) { log_aria2c_output(e, secret); });
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE((*child)->wait_for_exit(5s));

  const auto records = capture.records();
  // Two error lines and the termination make three; "quiet" went to standard output and leaves no
  // record.
  ASSERT_EQ(records.size(), 3u);
  for (const auto& r : records) {
    EXPECT_EQ(r.level, log::Level::Warn);
    EXPECT_EQ(r.target, "sync_lib::aria2_client");
  }
  EXPECT_EQ(records[0].message, "aria2c stderr: first");
  // The invalid byte became U+FFFD, which is the three bytes EF BF BD in UTF-8, and the secret
  // became three asterisks.
  EXPECT_EQ(records[1].message, "aria2c stderr: bad \xEF\xBF\xBD byte ***");
  EXPECT_EQ(records[2].message, "aria2c terminated: code: 1, signal: none");
}

}  // namespace
}  // namespace tessora::aria2
