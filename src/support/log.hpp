// Log facade: every log line of the core goes through here as (level, target, message).
//
// The target names the module the way the log files show it ("sync_lib::upload::events"). Until the shell
// installs its outputs (daily file, console, filter directives), records go to standard error, or nowhere
// once the program asked for that (`discard_records`). Tests install a `CaptureSink` to read what was logged.
// Formatting uses fmt (g++ 12 has no std::format).
//
// Thread safety: every function may be called from any thread; sinks are called under the facade's lock, one
// record at a time. This module never logs secrets on its own; callers redact before they log.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tessora::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
[[nodiscard]] std::string_view level_name(Level level);

struct Record {
  Level level;
  std::string target;
  std::string message;
};

// Receives every record. REQUIRES: write() does not log.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
};

// Replaces the sink (nullptr restores the standard-error sink). Returns the previous one.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);

// Replaces the sink with one that drops every record (a program before its outputs are set up). Returns the
// previous one.
std::shared_ptr<Sink> discard_records();

void emit(Level level, std::string_view target, std::string message);

template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Trace, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Debug, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Error, target, fmt::format(f, std::forward<Args>(args)...));
}

// Test helper: collects every record while it lives (and forwards nothing). Not nestable.
class CaptureSink {
 public:
  CaptureSink();
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  [[nodiscard]] std::vector<Record> records() const;
  // Messages only, in order.
  [[nodiscard]] std::vector<std::string> messages() const;
  // True if any message contains `text`.
  [[nodiscard]] bool contains(std::string_view text) const;
  void clear();

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
  std::shared_ptr<Sink> previous_;
};

}  // namespace tessora::log
