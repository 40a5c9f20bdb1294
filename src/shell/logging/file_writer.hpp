// The log file side: a file per UTC day in the log directory ("tessora-sync.log.2025-03-01"), written by one
// background thread that takes lines from a bounded queue.
//
// `DailyFile` appends lines to the file of their UTC day and moves to the next day's file at the first line
// of that day (never back to an earlier day). `BackgroundWriter` owns a `LineTarget` on its own thread: a
// logging thread only queues the line, and when the queue is full the new line is dropped, so no logging
// thread ever waits for file input/output.
//
// Exit: the writer thread is detached and owns its state, so the process may end at any moment without
// touching freed memory; `close_and_wait` lets an orderly exit see the queued lines reach the target first.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace tessora::shell::logging {

inline constexpr std::string_view kLogFilePrefix = "tessora-sync.log";

struct QueuedLine {
  std::chrono::sys_days day;  // UTC day of the record: picks the file
  std::string text;           // the formatted line, line feed included
};

// Where the writer thread puts lines. Called from that one thread only.
class LineTarget {
 public:
  virtual ~LineTarget() = default;
  virtual void write(const QueuedLine& line) = 0;
};

class DailyFile final : public LineTarget {
 public:
  // "tessora-sync.log.2025-03-01".
  [[nodiscard]] static std::string file_name(std::chrono::sys_days day);

  // Creates `dir` with its parents and opens (appending, created when missing) the file of `day`.
  // Errors: "failed to create log directory: <system error>" or "failed to create initial log file:
  // <system error>".
  [[nodiscard]] static std::expected<std::unique_ptr<DailyFile>, std::string> open(std::filesystem::path dir,
                                                                                   std::chrono::sys_days day);

  ~DailyFile() override;
  DailyFile(const DailyFile&) = delete;
  DailyFile& operator=(const DailyFile&) = delete;

  // Switches first to the file of a later `line.day`; when that file cannot be created, says so on standard
  // error (once per day) and keeps writing to the current file. A line whose write fails is lost.
  void write(const QueuedLine& line) override;

  // The file lines go to now.
  [[nodiscard]] std::filesystem::path current_path() const;

 private:
  DailyFile(std::filesystem::path dir, std::chrono::sys_days day, int fd);

  std::filesystem::path dir_;
  std::chrono::sys_days day_;
  int fd_;
  std::chrono::sys_days failed_day_{};  // last day whose file could not be created, reported once
};

class BackgroundWriter {
 public:
  // Starts the writer thread, which owns `target` from now on. At most `capacity` lines wait in the queue.
  // REQUIRES: target != nullptr, capacity > 0.
  [[nodiscard]] static std::shared_ptr<BackgroundWriter> start(std::unique_ptr<LineTarget> target,
                                                               std::size_t capacity);

  // Closes (see close()).
  ~BackgroundWriter();
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  // Queues `line` and returns at once: true when queued, false when `capacity` lines already wait and the
  // line was dropped (or after close()). Never waits for the target. Any thread.
  bool push(QueuedLine line);

  // Returns at once; the thread writes the lines already queued, then destroys the target and ends.
  void close();

  // close(), then waits until the thread has written the queued lines and destroyed the target, at most
  // `limit` (a target that hangs cannot hold the caller longer). True when it got there in time.
  bool close_and_wait(std::chrono::milliseconds limit);

 private:
  struct State;
  explicit BackgroundWriter(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace tessora::shell::logging
