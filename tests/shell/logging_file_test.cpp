/*
 * Checks that log lines land in the file of their UTC day and that a bounded queue passes them to
 * a target on another thread. The daily-file tests stamp lines with chosen days, write them into a
 * temporary directory and read the files back, so no clock is involved. The queue tests put
 * BlockedTarget in place of a file: its promises let a test hold the writer thread inside the
 * first write and later collect what was written, without relying on sleeps.
 */
#include "shell/logging/file_writer.hpp"

#include "common/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace tessora::shell::logging {
namespace {

using namespace std::chrono;

// A file that cannot be opened reads as an empty string, so the comparison in the test fails
// instead of throwing.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

constexpr sys_days kDay = sys_days{2025y / March / 1};

TEST(LoggingDailyFileTest, FileNameIsPrefixDotUtcDate) {
  EXPECT_EQ(DailyFile::file_name(kDay), "tessora-sync.log.2025-03-01");
  EXPECT_EQ(DailyFile::file_name(sys_days{2024y / December / 31}), "tessora-sync.log.2024-12-31");
}

TEST(LoggingDailyFileTest, CreatesMissingDirectoryAndAppendsToTheDaysFile) {
  test::TempDir temp;
  const auto dir = temp.path() / "state" / "logs";
  const auto path = dir / "tessora-sync.log.2025-03-01";
  {
    auto file = DailyFile::open(dir, kDay);
    ASSERT_TRUE(file) << file.error();
    EXPECT_TRUE(std::filesystem::exists(path)) << "created before the first line";
    (*file)->write({kDay, "one\n"});
  }
  // The first DailyFile is already destroyed here, so this open meets a file holding "one\n";
  // truncating it would leave just "two\n".
  auto again = DailyFile::open(dir, kDay);
  ASSERT_TRUE(again) << again.error();
  (*again)->write({kDay, "two\n"});
  // Read while `again` is still open: a line has to reach the file by the time write() returns,
  // not at close.
  EXPECT_EQ(read_text(path), "one\ntwo\n");
}

TEST(LoggingDailyFileTest, ALaterDayOpensItsFileAndAnEarlierDayStaysInTheCurrentOne) {
  test::TempDir temp;
  auto file = DailyFile::open(temp.path(), kDay);
  ASSERT_TRUE(file) << file.error();
  (*file)->write({kDay, "first\n"});
  (*file)->write({kDay + days(1), "second\n"});
  (*file)->write({kDay, "late\n"});
  (*file)->write({kDay + days(3), "fourth\n"});

  EXPECT_EQ(read_text(temp.path() / "tessora-sync.log.2025-03-01"), "first\n");
  // The day moves forward but not back: after the 2 March line the file for that day is current,
  // so the late 1 March line joins it.
  EXPECT_EQ(read_text(temp.path() / "tessora-sync.log.2025-03-02"), "second\nlate\n");
  EXPECT_EQ(read_text(temp.path() / "tessora-sync.log.2025-03-04"), "fourth\n");
  EXPECT_EQ((*file)->current_path(), temp.path() / "tessora-sync.log.2025-03-04");
}

TEST(LoggingDailyFileTest, NewDaysFileThatCannotBeCreatedIsReportedOnceAndThePreviousFileGoesOn) {
  test::TempDir temp;
  auto file = DailyFile::open(temp.path(), kDay);
  ASSERT_TRUE(file) << file.error();
  // A directory under the next day's file name makes opening that file fail, even for a user whom
  // permissions would not stop.
  std::filesystem::create_directory(temp.path() / "tessora-sync.log.2025-03-02");

  testing::internal::CaptureStderr();
  (*file)->write({kDay + days(1), "a\n"});
  (*file)->write({kDay + days(1), "b\n"});
  const auto errors = testing::internal::GetCapturedStderr();

  EXPECT_EQ(read_text(temp.path() / "tessora-sync.log.2025-03-01"), "a\nb\n");
  EXPECT_NE(errors.find("tessora-sync.log.2025-03-02"), std::string::npos) << errors;
  // Equal first and last positions mean one occurrence, although two lines met the failure. The
  // check above is needed too, since two npos results would also be equal.
  EXPECT_EQ(errors.find("tessora-sync.log.2025-03-02"), errors.rfind("tessora-sync.log.2025-03-02"))
      << errors;
}

TEST(LoggingDailyFileTest, OpenFailuresNameWhatCouldNotBeCreated) {
  test::TempDir temp;
  std::ofstream(temp.path() / "plain-file") << "x";
  // A directory in place of the file fails one step later than a plain file in place of a parent
  // directory, hence the two different messages.
  std::filesystem::create_directories(temp.path() / "logs" / "tessora-sync.log.2025-03-01");
  struct Case {
    std::filesystem::path dir;
    std::string error;
  } cases[] = {
      {temp.path() / "plain-file" / "logs", "failed to create log directory: Not a directory (os error 20)"},
      {temp.path() / "logs", "failed to create initial log file: Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    const auto file = DailyFile::open(c.dir, kDay);
    ASSERT_FALSE(file) << c.dir;
    EXPECT_EQ(file.error(), c.error);
  }
}

// Holds the first line until released; collects every line; signals when the writer thread destroys it.
class BlockedTarget final : public LineTarget {
 public:
  // Owned by the test and the target together, because the writer thread may destroy the target
  // while the test still uses the promises.
  struct Shared {
    std::promise<void> entered;
    std::promise<void> release;
    std::promise<std::vector<std::string>> done;
  };

  explicit BlockedTarget(std::shared_ptr<Shared> shared)
      : shared_(std::move(shared)), release_(shared_->release.get_future()) {}
  // Publishing from the destructor means `done` becomes ready when no further write can follow.
  ~BlockedTarget() override { shared_->done.set_value(lines_); }

  void write(const QueuedLine& line) override {
    // True for the first write alone, as the line is stored after the wait. A second set_value()
    // on the same promise would throw.
    if (lines_.empty()) {
      shared_->entered.set_value();
      release_.wait();
    }
    lines_.push_back(line.text);
  }

 private:
  // Declared before release_, whose initializer reads it. A promise gives out its future once, so
  // a Shared serves one target.
  std::shared_ptr<Shared> shared_;
  std::future<void> release_;
  std::vector<std::string> lines_;
};

TEST(LoggingBackgroundWriterTest, FullQueueDropsNewLinesWithoutWaitingForTheTarget) {
  auto shared = std::make_shared<BlockedTarget::Shared>();
  auto entered = shared->entered.get_future();
  auto done = shared->done.get_future();
  auto writer = BackgroundWriter::start(std::make_unique<BlockedTarget>(shared), 2);

  EXPECT_TRUE(writer->push({kDay, "1"}));
  entered.wait();  // the writer thread holds line 1 inside the blocked target
  // Each push below returns while the target is still blocked: none of them waits for it.
  EXPECT_TRUE(writer->push({kDay, "2"}));
  EXPECT_TRUE(writer->push({kDay, "3"}));
  EXPECT_FALSE(writer->push({kDay, "4"}));
  EXPECT_FALSE(writer->push({kDay, "5"}));

  shared->release.set_value();
  writer->close();
  EXPECT_FALSE(writer->push({kDay, "6"})) << "closed";
  EXPECT_EQ(done.get(), (std::vector<std::string>{"1", "2", "3"}));
}

TEST(LoggingBackgroundWriterTest, LinesFromManyThreadsAllArriveWhileTheQueueHasRoom) {
  auto shared = std::make_shared<BlockedTarget::Shared>();
  auto done = shared->done.get_future();
  // Released in advance, so the target does not block in this test.
  shared->release.set_value();
  // Room for 4 threads times 1000 lines, so no push can find the queue full however slow the
  // writer is.
  auto writer = BackgroundWriter::start(std::make_unique<BlockedTarget>(shared), 4000);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&writer, t] {
        for (int i = 0; i < 1000; ++i) EXPECT_TRUE(writer->push({kDay, std::to_string(t * 1000 + i)}));
      });
    }
  }
  // The jthreads were joined at the end of the block above, so no push can race with this
  // destruction.
  writer.reset();  // closes
  auto lines = done.get();
  ASSERT_EQ(lines.size(), 4000u);
  // Threads interleave freely, so the lines are sorted by number; as text, "10" would come before
  // "2".
  std::sort(lines.begin(), lines.end(),
            [](const auto& a, const auto& b) { return std::stoi(a) < std::stoi(b); });
  for (int i = 0; i < 4000; ++i) EXPECT_EQ(lines[static_cast<std::size_t>(i)], std::to_string(i));
}

// What an orderly exit relies on: the wait returns once every queued line is written, and a hanging target
// holds it no longer than the limit.
TEST(LoggingBackgroundWriterTest, CloseAndWaitReturnsOnceTheQueuedLinesAreWrittenOrTheLimitPasses) {
  {
    auto shared = std::make_shared<BlockedTarget::Shared>();
    auto done = shared->done.get_future();
    shared->release.set_value();
    auto writer = BackgroundWriter::start(std::make_unique<BlockedTarget>(shared), 100);
    for (const char* line : {"1", "2", "3"}) EXPECT_TRUE(writer->push({kDay, line}));
    EXPECT_TRUE(writer->close_and_wait(std::chrono::seconds(60)));
    // A zero wait tests that the target was already destroyed when close_and_wait() returned.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "returned before the end";
    EXPECT_EQ(done.get(), (std::vector<std::string>{"1", "2", "3"}));
  }
  {
    auto shared = std::make_shared<BlockedTarget::Shared>();
    auto entered = shared->entered.get_future();
    auto done = shared->done.get_future();
    auto writer = BackgroundWriter::start(std::make_unique<BlockedTarget>(shared), 100);
    EXPECT_TRUE(writer->push({kDay, "held"}));
    entered.wait();
    EXPECT_FALSE(writer->close_and_wait(std::chrono::milliseconds(20)));
    // Needed after the timeout as well: the writer thread is still inside write(), and done.get()
    // would block forever without it.
    shared->release.set_value();
    EXPECT_EQ(done.get(), std::vector<std::string>{"held"});
  }
}

}  // namespace
}  // namespace tessora::shell::logging
