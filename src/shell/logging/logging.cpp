#include "shell/logging/logging.hpp"

#include "shell/logging/file_writer.hpp"
#include "shell/logging/filter.hpp"
#include "shell/logging/glib_bridge.hpp"
#include "shell/logging/record_format.hpp"
#include "support/debug_quote.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace tessora::shell::logging {
namespace {

// True while a guard holds the outputs.
std::atomic<bool> g_installed{false};

spdlog::level::level_enum spdlog_level(log::Level level) {
  switch (level) {
    case log::Level::Trace:
      return spdlog::level::trace;
    case log::Level::Debug:
      return spdlog::level::debug;
    case log::Level::Info:
      return spdlog::level::info;
    case log::Level::Warn:
      return spdlog::level::warn;
    case log::Level::Error:
      return spdlog::level::err;
  }
  return spdlog::level::info;
}

log::Level facade_level(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return log::Level::Trace;
    case spdlog::level::debug:
      return log::Level::Debug;
    case spdlog::level::warn:
      return log::Level::Warn;
    case spdlog::level::err:
    case spdlog::level::critical:
      return log::Level::Error;
    default:
      return log::Level::Info;
  }
}

// Our record line for the console sink; the sink colours the level column.
class ConsoleFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const auto line = format_record(std::chrono::time_point_cast<support::UtcTime::duration>(msg.time),
                                    facade_level(msg.level), {msg.logger_name.data(), msg.logger_name.size()},
                                    {msg.payload.data(), msg.payload.size()});
    dest.append(line.data(), line.data() + line.size());
    msg.color_range_start = kLevelColumn;
    msg.color_range_end = kLevelColumn + kLevelWidth;
  }
  [[nodiscard]] std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<ConsoleFormatter>();
  }
};

using ConsoleSink = spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>;

// The facade's sink: every record to the file output, then to the console output, each through its filter.
class Outputs final : public log::Sink {
 public:
  Outputs(support::Clock& clock, Filter file_filter, Filter console_filter,
          std::shared_ptr<BackgroundWriter> file, std::FILE* console_stream,
          std::unique_ptr<ConsoleSink> console)
      : clock_(clock),
        file_filter_(std::move(file_filter)),
        console_filter_(std::move(console_filter)),
        file_(std::move(file)),
        console_stream_(console_stream),
        console_(std::move(console)) {}

  void write(const log::Record& record) override {
    const auto now = clock_.now();
    if (file_filter_.enabled(record.level, record.target)) {
      file_->push({std::chrono::floor<std::chrono::days>(now),
                   format_record(now, record.level, record.target, record.message)});
    }
    if (console_ && console_filter_.enabled(record.level, record.target)) {
      const spdlog::details::log_msg msg(std::chrono::time_point_cast<spdlog::log_clock::duration>(now),
                                         spdlog::source_loc{}, record.target, spdlog_level(record.level),
                                         record.message);
      // One record is several writes; hold the stream's lock so no other output lands between them.
      ::flockfile(console_stream_);
      console_->log(msg);
      ::funlockfile(console_stream_);
    }
  }

  void close_file() { file_->close(); }
  bool close_file_and_wait(std::chrono::milliseconds limit) { return file_->close_and_wait(limit); }

 private:
  support::Clock& clock_;
  const Filter file_filter_;
  const Filter console_filter_;
  const std::shared_ptr<BackgroundWriter> file_;
  std::FILE* const console_stream_;
  const std::unique_ptr<ConsoleSink> console_;
};

}  // namespace

struct LoggingGuard::Installed {
  std::filesystem::path log_dir;
  std::shared_ptr<Outputs> outputs;
};

LoggingGuard::LoggingGuard(std::unique_ptr<Installed> installed) : installed_(std::move(installed)) {}

LoggingGuard::LoggingGuard(LoggingGuard&& other) noexcept = default;

LoggingGuard& LoggingGuard::operator=(LoggingGuard&& other) noexcept {
  if (this != &other) {
    release();
    installed_ = std::move(other.installed_);
  }
  return *this;
}

LoggingGuard::~LoggingGuard() {
  release();
}

const std::filesystem::path& LoggingGuard::log_dir() const {
  return installed_->log_dir;
}

void LoggingGuard::release() {
  if (!installed_) return;
  // Put back only our own sink's place: a sink installed over ours (a test capture) stays.
  auto previous = log::set_sink(nullptr);
  if (previous != installed_->outputs) log::set_sink(std::move(previous));
  if (!installed_->outputs->close_file_and_wait(kReleaseWaitLimit)) {
    std::fputs("log file: queued lines did not reach the file in time\n", stderr);
  }
  installed_.reset();
  g_installed.store(false);
}

std::expected<LoggingGuard, std::string> init_logging(const LoggingOptions& options) {
  if (options.queue_lines == 0) return std::unexpected(std::string("log queue size must be positive"));
  support::Clock& clock = options.clock ? *options.clock : support::system_clock();

  auto file = DailyFile::open(options.log_dir, std::chrono::floor<std::chrono::days>(clock.now()));
  if (!file) return std::unexpected("initializing rolling file appender failed: " + file.error());
  auto writer = BackgroundWriter::start(std::move(*file), options.queue_lines);

  std::string directives;
  if (options.directives) {
    directives = *options.directives;
  } else if (const char* env = std::getenv(std::string(kFilterEnvVar).c_str())) {
    directives = env;
  }

  std::unique_ptr<ConsoleSink> console;
  if (options.console && options.console_stream) {
    console = std::make_unique<ConsoleSink>(options.console_stream, spdlog::color_mode::always);
    console->set_formatter(std::make_unique<ConsoleFormatter>());
  }
  auto outputs = std::make_shared<Outputs>(clock, Filter::build(directives, options.default_level),
                                           Filter::build(directives, options.default_level),
                                           std::move(writer), options.console_stream, std::move(console));

  if (g_installed.exchange(true)) {
    outputs->close_file();
    return std::unexpected(std::string("failed to set global default subscriber"));
  }
  log::set_sink(outputs);
  install_glib_bridge(g_installed);

  LoggingGuard guard(std::make_unique<LoggingGuard::Installed>(options.log_dir, std::move(outputs)));
  log::info("sync_lib::log", "Logging initialized. Log files located at: {}",
            support::debug_path(options.log_dir));
  return guard;
}

}  // namespace tessora::shell::logging
