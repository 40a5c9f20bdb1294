/*
 * Runs operations on one client strictly one after another without parking a thread on a lock. A
 * busy flag marks the turn as taken; later operations wait in a deque, and a finished operation
 * posts its successor. The mutex guards only the flag and the deque and is not held while an
 * operation runs.
 */
#include "aria2/engine_state.hpp"

#include <asio/post.hpp>

#include <utility>

namespace tessora::aria2 {

struct EngineState::Shared {
  Shared(Aria2Client c, asio::any_io_executor e) : client(std::move(c)), executor(std::move(e)) {}

  Aria2Client client;
  asio::any_io_executor executor;
  std::mutex mutex;
  bool busy = false;
  std::deque<Operation> waiting;
};

// The secret and the child set are read before the client is moved into Shared; the declaration
// order of the members guarantees this.
EngineState::EngineState(Aria2Client client, asio::any_io_executor executor)
    : secret_(client.rpc_secret()),
      engines_(client.child_set()),
      shared_(std::make_shared<Shared>(std::move(client), std::move(executor))) {}

EngineState::~EngineState() = default;

void EngineState::run_exclusive(Operation operation) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->busy) {
      shared_->waiting.push_back(std::move(operation));
      return;
    }
    shared_->busy = true;
  }
  run_next(shared_, std::move(operation));
}

void EngineState::run_next(std::shared_ptr<Shared> shared, Operation operation) {
  // Copied first, because the lambda's capture moves `shared` away.
  asio::any_io_executor executor = shared->executor;
  asio::post(executor, [shared = std::move(shared), operation = std::move(operation)]() mutable {
    try {
      operation(shared->client);
    } catch (...) {
      // An operation reports its own failures; the lock must pass on whatever happened.
    }
    Operation next;
    {
      std::lock_guard lock(shared->mutex);
      if (shared->waiting.empty()) {
        shared->busy = false;
        return;
      }
      // busy stays true during the hand-over, so a new caller cannot overtake the queue.
      next = std::move(shared->waiting.front());
      shared->waiting.pop_front();
    }
    run_next(std::move(shared), std::move(next));
  });
}

}  // namespace tessora::aria2
