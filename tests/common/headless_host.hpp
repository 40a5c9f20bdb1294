// The tessora-headless host as a child process for end-to-end tests: JSON-lines requests on its standard
// input, replies and events read from its standard output by a reader thread, standard error kept in a file.
// Stopped by pid (end of input, then SIGKILL) when the object goes. Not for production code.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessora::test {

class HeadlessHost {
 public:
  // Starts `<build dir>/tessora-headless --data-dir data_dir` with `env` added to the environment.
  HeadlessHost(const std::filesystem::path& data_dir, const std::map<std::string, std::string>& env);
  ~HeadlessHost();
  HeadlessHost(const HeadlessHost&) = delete;
  HeadlessHost& operator=(const HeadlessHost&) = delete;

  // Sends {"id": n, "cmd": cmd, "args": args_json} and waits (30 s at most) for its reply line.
  std::string call(const std::string& cmd, const std::string& args_json);
  // Sends the request without waiting; answers its id.
  int send(const std::string& cmd, const std::string& args_json);
  // Waits up to `limit` for the reply line of request `id`; empty when none came.
  std::string wait_reply(int id, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Ids of the replies so far, in the order they arrived.
  std::vector<int> reply_order() const;
  // Every line the host wrote on standard output so far, in order.
  std::vector<std::string> output_lines() const;
  // Closes the host's standard input (end of requests) without waiting.
  void close_input();
  // Waits until an event line holding every text of `needles` arrives (or `limit` passes); true when seen.
  bool wait_event(const std::vector<std::string>& needles,
                  std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Event lines so far.
  std::vector<std::string> events() const;
  // Closes the input and waits for the exit status (-1 when it had to be killed after `limit`).
  int finish(std::chrono::milliseconds limit = std::chrono::seconds(120));
  void kill_now();
  // What the host wrote on standard error so far.
  std::string log_text() const;

 private:
  void read_loop();
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::filesystem::path log_file_;
  int next_id_ = 1;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::map<int, std::string> replies_;
  std::vector<int> reply_order_;
  std::vector<std::string> lines_;
  bool closed_ = false;
  std::thread reader_;
};

}  // namespace tessora::test
