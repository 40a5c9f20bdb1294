/*
 * Starts the host with its standard input and output on pipes and pairs the lines it prints with
 * the requests sent to it. A caller writes a numbered request line; the reader thread splits the
 * output into lines, files them under mutex_ and wakes the waiters. A wait ends on a stored line,
 * on the end of the output or on its time limit. To stop the host, the child is ended first and
 * the reader joined after, because the reader leaves its loop only when a read gives nothing more.
 */
#include "common/headless_host.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace tessora::test {

namespace {
// The link leads to the running test binary, so the host is looked for beside it whatever the
// current directory is.
std::filesystem::path host_executable() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tessora-headless";
}
}  // namespace

HeadlessHost::HeadlessHost(const std::filesystem::path& data_dir,
                           const std::map<std::string, std::string>& env) {
  log_file_ = data_dir / "host.log";
  int in_pipe[2];
  int out_pipe[2];
  // Close-on-exec keeps these ends out of other children. A stray copy of the input's write end
  // would keep the host from seeing the end of its requests.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) std::abort();
  const std::string exe = host_executable().string();
  const std::string dir = data_dir.string();
  const std::string log = log_file_.string();
  // This process's environment with `env` put over it.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    // An inherited entry whose name is in `env` is dropped, so the override added below is the
    // only one of that name.
    if (!env.contains(std::string(name))) env_text.emplace_back(entry);
  }
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers reach into env_text's strings, so env_text must not grow or change from here
  // until the spawn.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string argv_text[] = {exe, "--data-dir", dir};
  char* argv[] = {argv_text[0].data(), argv_text[1].data(), argv_text[2].data(), nullptr};
  // posix_spawn, not fork: a test that holds large buffers (and a sanitizer's quarantine) would have all of
  // its pages copied or made copy-on-write at every start of a host.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  // Append without truncation: a second host on the same data directory adds to the log of the
  // first.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  in_fd_ = in_pipe[1];
  out_fd_ = out_pipe[0];
  reader_ = std::thread([this] { read_loop(); });
}

HeadlessHost::~HeadlessHost() {
  if (pid_ > 0) kill_now();
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) ::close(out_fd_);
}

void HeadlessHost::read_loop() {
  std::string pending;
  char buffer[65536];
  // `{"id":7,"value":...` is a reply to request 7; the digits have to be followed by a comma.
  static const std::regex reply_id(R"(^\{"id":(\d+),)");
  while (true) {
    const ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    // One read may bring several lines or end inside one. The unfinished tail stays in `pending`
    // for the next read.
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      // Held per line and never across the blocking read, so callers can look at the lists while
      // the host is silent.
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
      std::smatch m;
      if (line.starts_with(R"({"event":)")) {
        events_.push_back(std::move(line));
      } else if (std::regex_search(line, m, reply_id)) {
        const int id = std::stoi(m[1]);
        replies_[id] = line;
        reply_order_.push_back(id);
      }
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  // Wakes waiters whose line can no longer come, instead of leaving them to their full limit.
  closed_ = true;
  changed_.notify_all();
}

std::string HeadlessHost::call(const std::string& cmd, const std::string& args_json) {
  return wait_reply(send(cmd, args_json));
}

int HeadlessHost::send(const std::string& cmd, const std::string& args_json) {
  const int id = next_id_++;
  const std::string line =
      R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + R"(","args":)" + args_json + "}\n";
  // A pipe may take only part of the line, so writing goes on from the first byte not yet taken.
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(in_fd_, line.data() + done, line.size() - done);
    if (n <= 0) {
      ADD_FAILURE() << "cannot write request " << id;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return id;
}

std::string HeadlessHost::wait_reply(int id, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // After the end of output a stored reply is still returned; only a missing one gives the empty
  // string.
  changed_.wait_for(lock, limit, [&] { return replies_.contains(id) || closed_; });
  return replies_.contains(id) ? replies_[id] : std::string();
}

std::vector<int> HeadlessHost::reply_order() const {
  std::lock_guard lock(mutex_);
  return reply_order_;
}

std::vector<std::string> HeadlessHost::output_lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void HeadlessHost::close_input() {
  if (in_fd_ >= 0) {
    ::close(in_fd_);
    in_fd_ = -1;
  }
}

// The texts must all be in the same event line. The search covers events stored before the call
// too, so an early event is not missed.
bool HeadlessHost::wait_event(const std::vector<std::string>& needles, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    for (const auto& e : events_) {
      bool all = true;
      for (const auto& n : needles) all = all && e.find(n) != std::string::npos;
      if (all) return true;
    }
    return closed_;
  }) && !closed_;
}

std::vector<std::string> HeadlessHost::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

int HeadlessHost::finish(std::chrono::milliseconds limit) {
  close_input();
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // Joining here means that the host's last lines are stored before the caller looks at them.
      if (reader_.joinable()) reader_.join();
      // An exit with status 3 gives 3; an end by a signal gives -1.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill_now();
  return -1;
}

// Does nothing once the child is reaped, so it may follow finish(). SIGKILL cannot be caught,
// which is why the wait for the child has no limit.
void HeadlessHost::kill_now() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  if (in_fd_ >= 0) {
    ::close(in_fd_);
    in_fd_ = -1;
  }
  if (reader_.joinable()) reader_.join();
}

std::string HeadlessHost::log_text() const {
  std::ifstream in(log_file_);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace tessora::test
