// What the requests in flight may hold together: a host takes the next request in only when its text fits
// beside the text of the requests still being served, so many large requests at once wait their turn
// instead of exhausting memory (a request's parsed form and reply are a multiple of its text). A request
// is always taken when nothing else is held, so any single request under the request limit is served.
//
// Owns the count of bytes held and the queue of requests waiting; a Ticket gives its bytes back when it
// is destroyed. Requests are taken in the order they asked.
//
// Thread safety: every member may be called from any thread at once; a Ticket belongs to one owner.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace tessora::commands {

// Request text the requests being served may hold together before a host stops taking more.
inline constexpr std::size_t kInFlightRequestBytes = std::size_t{8} << 20;

class RequestBudget {
  struct State;

 public:
  // Bytes held for one request until destroyed (or released).
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();

    // Gives the bytes back now; a released ticket holds nothing.
    void release();
    [[nodiscard]] std::size_t bytes() const { return bytes_; }

   private:
    friend class RequestBudget;
    Ticket(std::shared_ptr<State> state, std::size_t bytes);
    std::shared_ptr<State> state_;
    std::size_t bytes_ = 0;
  };

  // REQUIRES: capacity > 0.
  explicit RequestBudget(std::size_t capacity = kInFlightRequestBytes);

  // Waits until `bytes` fit beside what is held (or nothing is held) and no earlier request waits, then
  // holds them.
  [[nodiscard]] Ticket acquire(std::size_t bytes);
  // The same without waiting: `admitted` gets the ticket before this returns when the bytes fit now,
  // otherwise later, on the thread whose ticket made the room. `admitted` must not block.
  void acquire_async(std::size_t bytes, std::function<void(Ticket)> admitted);

  [[nodiscard]] std::size_t capacity() const;
  [[nodiscard]] std::size_t held() const;
  // Requests waiting to be taken.
  [[nodiscard]] std::size_t waiting() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tessora::commands
