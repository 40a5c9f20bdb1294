// The GTK main thread: running work there from any thread and waiting for its result.
//
// Every GTK and WebKit call of the program happens on the thread that runs the default main context
// (the main thread). Workers hand work over with `on_main` (fire and forget) or `call_on_main` (waits).
// Work handed over from another thread is always queued and runs when the main thread iterates the
// context, never on the calling thread, also while no loop runs (before the program's loop starts and after
// it ended): the program's main thread holds the context from its first line (`hold_main_context`).
//
// Thread check: queued work that finds itself on a thread other than the one that holds the context writes
// "main-thread work ran on another thread" to standard error (and aborts in test-hook builds).
//
// Thread safety: both functions may be called from any thread. Called on the main thread (the owner of the
// context, or the process's first thread while nobody owns it, taking it for the call) they run the work at
// once, so `call_on_main` never deadlocks there. A worker's `call_on_main` waits until the main thread
// iterates; the main thread must never wait for that worker without iterating.
#pragma once

#include <functional>
#include <future>
#include <type_traits>
#include <utility>

namespace tessora::desktop {

// Runs `work` at once on the main thread, else queues it on the default main context.
void on_main(std::function<void()> work);

// True on the thread that owns the default main context.
[[nodiscard]] bool is_main_thread();

// While it lives, the process's first thread owns the default main context if nobody did (a host or test
// that has not taken it). `held()` tells whether this thread may run main-thread work now.
class MainContextHere {
 public:
  MainContextHere();
  ~MainContextHere();
  MainContextHere(const MainContextHere&) = delete;
  MainContextHere& operator=(const MainContextHere&) = delete;
  [[nodiscard]] bool held() const { return owner_ || taken_; }

 private:
  bool owner_ = false;
  bool taken_ = false;
};

// The calling thread takes the default main context for the rest of the process (or until
// `release_main_context`). REQUIRES: called once, before any other thread uses the context.
void hold_main_context();
void release_main_context();

// Runs `work` on the main thread and returns its result.
template <typename F>
auto call_on_main(F&& work) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  if (MainContextHere here; here.held()) return std::forward<F>(work)();
  auto done = std::make_shared<std::promise<R>>();
  auto result = done->get_future();
  on_main([done, w = std::forward<F>(work)]() mutable {
    if constexpr (std::is_void_v<R>) {
      w();
      done->set_value();
    } else {
      done->set_value(w());
    }
  });
  return result.get();
}

}  // namespace tessora::desktop
