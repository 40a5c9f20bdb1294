// The program's one download-engine client behind an asynchronous lock.
//
// Engine operations (start, health probe, switch, forced stop, the exit's shutdown) run one at a time, in the
// order they were asked for, each for its whole duration. An operation that waits for the lock holds no
// thread: it is queued and posted to the executor when its turn comes, so a long switch never pins the
// worker threads of the calls queued behind it.
//
// Owns the client and the queue; knows nothing of commands or replies.
//
// Thread safety: run_exclusive may be called from any thread. The client is touched only by the operation
// that holds the lock.
#pragma once

#include <asio/any_io_executor.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "aria2/aria2_client.hpp"

namespace tessora::aria2 {

class EngineState {
 public:
  using Operation = std::function<void(Aria2Client&)>;

  // `executor` runs the operations; they block on HTTP and on the waits of a switch, so give it the blocking
  // pool (or a pool of its own), never the GTK main loop.
  EngineState(Aria2Client client, asio::any_io_executor executor);
  ~EngineState();
  EngineState(const EngineState&) = delete;
  EngineState& operator=(const EngineState&) = delete;

  // Queues `operation`; it runs on the executor with the client once every operation queued before it has
  // returned. Returns at once.
  void run_exclusive(Operation operation);

  // The run's RPC secret (fixed for the life of the client; reading it needs no lock). Never log it.
  [[nodiscard]] const std::string& rpc_secret() const { return secret_; }

  // The engine processes the client started that still run (needs no lock: the set is thread safe), so the
  // exit can wait for them even while an operation holds the client.
  [[nodiscard]] std::vector<std::shared_ptr<Child>> processes() const { return engines_->running(); }

 private:
  struct Shared;
  static void run_next(std::shared_ptr<Shared> shared, Operation operation);

  std::string secret_;
  std::shared_ptr<const ChildSet> engines_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tessora::aria2
