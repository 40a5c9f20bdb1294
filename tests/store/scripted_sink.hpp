// An EventSink for tests: records every call with its time and payload, fails the first N calls (or the
// calls whose payload holds a marker), and can sleep a random short time per call to shake up timing.
#pragma once

#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "upload/store/event_sink.hpp"

namespace tessora::test {

class ScriptedSink final : public upload::EventSink {
 public:
  struct Call {
    std::string event;
    std::string payload;
    std::chrono::steady_clock::time_point at;
    bool failed;
  };

  explicit ScriptedSink(int fail_first = 0) : fail_first_(fail_first) {}

  // Every call whose payload contains `marker` fails.
  void fail_when_payload_contains(std::string marker) {
    std::lock_guard lock(mutex_);
    marker_ = std::move(marker);
  }
  // Each call sleeps between 0 and `max` first.
  void jitter(std::chrono::microseconds max) {
    std::lock_guard lock(mutex_);
    jitter_ = max;
  }

  std::expected<void, std::string> emit(std::string_view event, const std::string& payload_json) override {
    std::chrono::microseconds pause{0};
    {
      std::lock_guard lock(mutex_);
      if (jitter_.count() > 0) pause = std::chrono::microseconds(random_() % jitter_.count());
    }
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    std::lock_guard lock(mutex_);
    const bool fail =
        fail_first_ > 0 || (!marker_.empty() && payload_json.find(marker_) != std::string::npos);
    if (fail_first_ > 0) --fail_first_;
    calls_.push_back({std::string(event), payload_json, std::chrono::steady_clock::now(), fail});
    if (fail) return std::unexpected(std::string("window is gone"));
    return {};
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  int fail_first_;
  std::string marker_;
  std::chrono::microseconds jitter_{0};
  std::minstd_rand random_{12345};
  std::vector<Call> calls_;
};

}  // namespace tessora::test
