// Counting semaphores with RAII permits: the scheduler's task permits, the scheduler-wide part permits and
// each upload's own part permits.
//
// A Permit returns its unit when it is destroyed, wherever that happens (a runner that ends, fails or is
// stopped gives its permit back by unwinding). Permits keep the counter alive, so one may outlive the
// Semaphore object it came from. Owns nothing else.
//
// Thread safety: every member may be called from any thread at once; a Permit belongs to one owner at a time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace tessora::upload {

class Permit {
 public:
  Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

 private:
  friend class Semaphore;
  struct State;
  explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void release();
  std::shared_ptr<State> state_;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // One permit if one is free now, else none. Never waits.
  [[nodiscard]] std::optional<Permit> try_acquire();
  // Waits for a permit; none when `stop` is requested first (or already).
  [[nodiscard]] std::optional<Permit> acquire(std::stop_token stop);
  // Permits free right now (a hint only under concurrency).
  [[nodiscard]] std::size_t available() const;

 private:
  std::shared_ptr<Permit::State> state_;
};

struct Permit::State {
  std::mutex mutex;
  std::condition_variable_any freed;
  std::size_t available = 0;
};

}  // namespace tessora::upload
