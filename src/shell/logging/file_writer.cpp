/*
 * Moves log lines from the threads that log to a dated file without making them wait for the disk.
 * push() adds a line to a bounded queue, and one detached thread takes lines out in order and
 * hands them to its target; DailyFile is such a target and appends each text to a file. Closing
 * only sets a flag: the thread first empties the queue, then destroys the target, then reports
 * that it has finished. The queue and flags live in State, which the BackgroundWriter and the
 * thread both keep alive.
 */
#include "shell/logging/file_writer.hpp"

#include "support/debug_quote.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace tessora::shell::logging {
namespace {

std::string os_error(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

int open_append(const std::filesystem::path& path) {
  // Append mode puts each write at the end of the file, so a restart on the same day keeps the
  // earlier lines; close-on-exec keeps programs started later from inheriting the descriptor.
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

}  // namespace

std::string DailyFile::file_name(std::chrono::sys_days day) {
  const std::chrono::year_month_day date{day};
  return fmt::format("{}.{:04}-{:02}-{:02}", kLogFilePrefix, static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

std::expected<std::unique_ptr<DailyFile>, std::string> DailyFile::open(std::filesystem::path dir,
                                                                       std::chrono::sys_days day) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected("failed to create log directory: " + os_error(ec.value()));
  const int fd = open_append(dir / file_name(day));
  if (fd < 0) return std::unexpected("failed to create initial log file: " + os_error(errno));
  return std::unique_ptr<DailyFile>(new DailyFile(std::move(dir), day, fd));
}

DailyFile::DailyFile(std::filesystem::path dir, std::chrono::sys_days day, int fd)
    : dir_(std::move(dir)), day_(day), fd_(fd) {}

DailyFile::~DailyFile() {
  ::close(fd_);
}

std::filesystem::path DailyFile::current_path() const {
  return dir_ / file_name(day_);
}

void DailyFile::write(const QueuedLine& line) {
  // A late line, say from 2025-03-01 when day_ is already 2025-03-02, goes into the newer file.
  if (line.day > day_) {
    const auto path = dir_ / file_name(line.day);
    const int fd = open_append(path);
    // The new file is opened before the old one is closed, so a failure leaves fd_ usable; day_
    // then stays behind, and the next line of that day tries again.
    if (fd >= 0) {
      ::close(std::exchange(fd_, fd));
      day_ = line.day;
    } else if (failed_day_ != line.day) {
      failed_day_ = line.day;
      const auto message =
          fmt::format("Failed to create log file {}: {}\n", support::debug_path(path), os_error(errno));
      std::fwrite(message.data(), 1, message.size(), stderr);
    }
  }
  std::string_view rest = line.text;
  // One call may take only part of the text: if 60 of 100 bytes go out, the next round sends the
  // other 40.
  while (!rest.empty()) {
    const auto written = ::write(fd_, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // the line is lost
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

struct BackgroundWriter::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<QueuedLine> queue;
  std::size_t capacity = 0;
  bool closed = false;
  bool finished = false;  // the queue is written and the target destroyed
  std::condition_variable ended;
  std::unique_ptr<LineTarget> target;

  void run() {
    std::unique_lock lock(mutex);
    while (true) {
      wake.wait(lock, [&] { return closed || !queue.empty(); });
      // Waking with an empty queue means closed is set, so lines queued before close() are written
      // before the loop ends.
      if (queue.empty()) break;
      QueuedLine line = std::move(queue.front());
      queue.pop_front();
      // The mutex is free during the write, so push() does not wait for a slow target.
      lock.unlock();
      target->write(line);
      lock.lock();
    }
    lock.unlock();
    // The target goes before finished is set, so a waiter that sees finished knows the destructor
    // has run.
    target.reset();
    lock.lock();
    finished = true;
    ended.notify_all();
  }
};

std::shared_ptr<BackgroundWriter> BackgroundWriter::start(std::unique_ptr<LineTarget> target,
                                                          std::size_t capacity) {
  auto state = std::make_shared<State>();
  state->capacity = capacity;
  state->target = std::move(target);
  // Detached on purpose: the thread keeps its state alive, so nothing at exit waits for it or frees what it
  // still uses.
  std::thread([state] { state->run(); }).detach();
  return std::shared_ptr<BackgroundWriter>(new BackgroundWriter(std::move(state)));
}

BackgroundWriter::BackgroundWriter(std::shared_ptr<State> state) : state_(std::move(state)) {}

BackgroundWriter::~BackgroundWriter() {
  close();
}

bool BackgroundWriter::push(QueuedLine line) {
  {
    std::lock_guard lock(state_->mutex);
    // Testing closed under the lock that guards the queue means no line enters after close(). The
    // line being written has already left the queue and does not count towards capacity.
    if (state_->closed || state_->queue.size() >= state_->capacity) return false;
    state_->queue.push_back(std::move(line));
  }
  state_->wake.notify_one();
  return true;
}

void BackgroundWriter::close() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->wake.notify_one();
}

bool BackgroundWriter::close_and_wait(std::chrono::milliseconds limit) {
  close();
  std::unique_lock lock(state_->mutex);
  return state_->ended.wait_for(lock, limit, [&] { return state_->finished; });
}

}  // namespace tessora::shell::logging
