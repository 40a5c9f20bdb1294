/*
 * Passes each record from emit to the one current sink, which a process-wide facade holds together
 * with its mutex. set_sink swaps the sink under that mutex, so once it returns, no emit is still
 * writing to the old one. The pointer is never null: it starts as the standard-error sink and
 * set_sink turns null into a new one, so emit calls it unchecked. CaptureSink installs its own
 * collector there and puts the earlier sink back when destroyed.
 */
#include "support/log.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace tessora::log {
namespace {

// Writes "LEVEL target: message" lines; one fwrite per record so lines from threads never interleave.
class StderrSink final : public Sink {
 public:
  void write(const Record& record) override {
    std::string line = fmt::format("{} {}: {}\n", level_name(record.level), record.target, record.message);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
};

class DiscardSink final : public Sink {
 public:
  void write(const Record&) override {}
};

struct Facade {
  std::mutex mutex;
  std::shared_ptr<Sink> sink = std::make_shared<StderrSink>();
};

// Never destroyed: records may be emitted from static destructors and detached threads.
Facade& facade() {
  static Facade* instance = new Facade();
  return *instance;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  // Reached only by a value that is none of the enumerators.
  return "INFO";
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
  if (!sink) sink = std::make_shared<StderrSink>();
  Facade& f = facade();
  std::lock_guard lock(f.mutex);
  return std::exchange(f.sink, std::move(sink));
}

std::shared_ptr<Sink> discard_records() {
  return set_sink(std::make_shared<DiscardSink>());
}

void emit(Level level, std::string_view target, std::string message) {
  // Built before locking, so copying the target does not hold up other threads.
  Record record{level, std::string(target), std::move(message)};
  Facade& f = facade();
  std::lock_guard lock(f.mutex);
  f.sink->write(record);
}

class CaptureSink::Impl final : public Sink {
 public:
  void write(const Record& record) override {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
  }
  std::vector<Record> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 private:
  // Needed besides the facade's mutex, because records() and clear() are called without holding
  // that one.
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

CaptureSink::CaptureSink() : impl_(std::make_shared<Impl>()) {
  previous_ = set_sink(impl_);
}

CaptureSink::~CaptureSink() {
  set_sink(std::move(previous_));
}

std::vector<Record> CaptureSink::records() const {
  return impl_->records();
}

std::vector<std::string> CaptureSink::messages() const {
  std::vector<std::string> out;
  // impl_->records() returns a copy, so moving the texts out leaves the captured records intact.
  for (auto& record : impl_->records()) out.push_back(std::move(record.message));
  return out;
}

bool CaptureSink::contains(std::string_view text) const {
  const auto all = impl_->records();
  // An empty text matches once there is a record, but not when there are none.
  return std::any_of(all.begin(), all.end(),
                     [&](const Record& r) { return r.message.find(text) != std::string::npos; });
}

void CaptureSink::clear() {
  impl_->clear();
}

}  // namespace tessora::log
