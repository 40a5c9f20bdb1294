/*
 * Builds the file and console outputs, puts them behind the log facade and takes them down again.
 * init_logging opens the file, starts the writer, claims the single installation slot and only
 * then sets the sink. From there each record passes through Outputs::write, which filters it for
 * both outputs, formats it once, and queues it or prints it. The returned LoggingGuard owns the
 * installation, and releasing it undoes these steps. The flag g_installed marks the slot as taken
 * and also tells the GLib bridge whether to forward.
 */
#include "shell/logging/logging.hpp"

#include "shell/logging/file_writer.hpp"
#include "shell/logging/filter.hpp"
#include "shell/logging/glib_bridge.hpp"
#include "shell/logging/record_format.hpp"
#include "support/debug_quote.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace tessora::shell::logging {
namespace {

// True while a guard holds the outputs.
std::atomic<bool> g_installed{false};

// The escape that colours the level column on the console, per level (spdlog's colour scheme).
std::string_view level_colour(log::Level level) {
  switch (level) {
    case log::Level::Trace:
      return "\033[37m";
    case log::Level::Debug:
      return "\033[36m";
    case log::Level::Info:
      return "\033[32m";
    case log::Level::Warn:
      return "\033[33m\033[1m";
    case log::Level::Error:
      return "\033[31m\033[1m";
  }
  return "\033[32m";
}

constexpr std::string_view kColourReset = "\033[m";

// The facade's sink: every record to the file output, then to the console output, each through its filter.
class Outputs final : public log::Sink {
 public:
  // `console_stream` null: no console output.
  Outputs(support::Clock& clock, Filter file_filter, Filter console_filter,
          std::shared_ptr<BackgroundWriter> file, std::FILE* console_stream)
      : clock_(clock),
        file_filter_(std::move(file_filter)),
        console_filter_(std::move(console_filter)),
        file_(std::move(file)),
        console_stream_(console_stream) {}

  void write(const log::Record& record) override {
    // One clock reading gives both the time stamp and the file's day, so a record stamped just
    // before midnight cannot land in the next day's file.
    const auto now = clock_.now();
    const bool to_file = file_filter_.enabled(record.level, record.target);
    const bool to_console =
        console_stream_ != nullptr && console_filter_.enabled(record.level, record.target);
    // Filters run before formatting, so a record that neither output wants costs no string.
    if (!to_file && !to_console) return;
    std::string line = format_record(now, record.level, record.target, record.message);
    if (to_file) {
      // The line is copied only when the console still needs it below; otherwise it moves into the
      // queue.
      file_->push({std::chrono::floor<std::chrono::days>(now), to_console ? line : std::move(line)});
    }
    if (to_console) {
      // The whole coloured record in one write: an unbuffered stream (stderr) costs one call per write.
      std::string out;
      // The line is cut at columns 28 and 33, so the colour wraps just the level, such as " INFO",
      // and the length test keeps those cuts inside the line.
      if (line.size() >= kLevelColumn + kLevelWidth) {
        const std::string_view colour = level_colour(record.level);
        out.reserve(line.size() + colour.size() + kColourReset.size());
        out.append(line, 0, kLevelColumn).append(colour);
        out.append(line, kLevelColumn, kLevelWidth).append(kColourReset);
        out.append(line, kLevelColumn + kLevelWidth);
      } else {
        out = line;
      }
      std::fwrite(out.data(), 1, out.size(), console_stream_);
      std::fflush(console_stream_);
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
    // The old installation is fully released before the other one is adopted; the moved-from guard
    // is left empty, and its own release does nothing.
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

// The order matters: the sink comes out first so that new records stop reaching the queue, then
// the queue drains, and the slot is freed last so that a new init_logging cannot succeed while
// this one is still closing.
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
  // With a capacity of zero push() would refuse every line, so this is rejected before any
  // directory or file is created.
  if (options.queue_lines == 0) return std::unexpected(std::string("log queue size must be positive"));
  support::Clock& clock = options.clock ? *options.clock : support::system_clock();

  auto file = DailyFile::open(options.log_dir, std::chrono::floor<std::chrono::days>(clock.now()));
  if (!file) return std::unexpected("initializing rolling file appender failed: " + file.error());
  auto writer = BackgroundWriter::start(std::move(*file), options.queue_lines);

  std::string directives;
  // Directives that are present but empty still count as given, and the environment is then not
  // read.
  if (options.directives) {
    directives = *options.directives;
  } else if (const char* env = std::getenv(std::string(kFilterEnvVar).c_str())) {
    directives = env;
  }

  auto outputs =
      std::make_shared<Outputs>(clock, Filter::build(directives, options.default_level),
                                Filter::build(directives, options.default_level), std::move(writer),
                                options.console ? options.console_stream : nullptr);

  // The atomic exchange lets just one of several callers see false. The loser closes its own
  // writer, whose thread ends by itself, and leaves the installed sink untouched.
  if (g_installed.exchange(true)) {
    outputs->close_file();
    return std::unexpected(std::string("failed to set global default subscriber"));
  }
  log::set_sink(outputs);
  install_glib_bridge(g_installed);

  LoggingGuard guard(std::make_unique<LoggingGuard::Installed>(options.log_dir, std::move(outputs)));
  // This goes through the facade like any other record, so the new filters and a sink already in
  // place apply to it.
  log::info("sync_lib::log", "Logging initialized. Log files located at: {}",
            support::debug_path(options.log_dir));
  return guard;
}

}  // namespace tessora::shell::logging
