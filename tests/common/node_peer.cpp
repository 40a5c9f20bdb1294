/*
 * Starts child processes through one spawn helper that puts their output on a pipe, and drives a
 * Node peer over HTTP on loopback. The constructor reads the pipe until the child has announced
 * its port, and url() and the request methods depend on that number. The control methods go
 * through request(), which turns transport failures into status 0, so one status check covers them
 * too. run_process uses the same spawn helper, but reads the pipe to its end and then collects the
 * exit status.
 */
#include "common/node_peer.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>

#include "support/http.hpp"

extern char** environ;

namespace tessora::test {
namespace {

// The pointers refer into the strings of `args`, so that vector must stay alive and unchanged
// while the result is in use. The null at the end is how the spawned program finds the end of its
// arguments.
std::vector<char*> c_args(std::vector<std::string>& args) {
  std::vector<char*> out;
  for (auto& a : args) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

// Spawns argv with stdout (and stderr when `merge`) on a new pipe; returns the pid and the read end.
pid_t spawn_piped(std::vector<std::string> argv, bool merge, int* read_fd) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child carries out these actions in the order they are added: the write end must be on
  // stdout before both original descriptors are closed.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  if (merge) posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  pid_t pid = -1;
  auto args = c_args(argv);
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent kept its own copy of the write end, read() would not report end of file after
  // the child exits, and run_process would hang.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return -1;
  }
  *read_fd = fds[0];
  return pid;
}

}  // namespace

std::string source_path(std::string_view relative) {
  return std::string(TESSORA_SOURCE_DIR) + "/" + std::string(relative);
}

NodePeer::NodePeer(std::string script, std::vector<std::string> args, std::chrono::milliseconds startup) {
  // setpriv: the peer is killed when this process dies, so it cannot hold the test runner's pipes open.
  std::vector<std::string> argv = {"setpriv", "--pdeathsig", "KILL", "--", "node", std::move(script), "0"};
  for (auto& a : args) argv.push_back(std::move(a));
  pid_ = spawn_piped(argv, false, &stdout_fd_);
  if (pid_ < 0) {
    std::fprintf(stderr, "NodePeer: cannot start node\n");
    std::abort();
  }
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + startup;
  // The port line may arrive in pieces, for example "PORT 49" and then "152\n", so reads are
  // joined until a newline is seen. Time left is computed anew each round, which makes `startup` a
  // limit for the whole wait.
  while (line.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{stdout_fd_, POLLIN, 0};
    // The count is tested first because poll takes a negative timeout as "wait without limit".
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[256];
    const ssize_t n = read(stdout_fd_, buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  std::smatch m;
  // The newline in the pattern ensures that the number is complete and not cut off in the middle
  // of its digits.
  static const std::regex port_line("^PORT (\\d+)\n");
  if (!std::regex_search(line, m, port_line)) {
    std::fprintf(stderr, "NodePeer: no port line from %s (got \"%s\")\n", argv[1].c_str(), line.c_str());
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    std::abort();
  }
  port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
}

NodePeer::~NodePeer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Up to 100 rounds of 20 ms give the peer about two seconds to end on SIGTERM. Setting pid_ to
    // -1 once it is reaped keeps SIGKILL from going to a pid that the system may have reused.
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      usleep(20'000);
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

std::string NodePeer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

NodePeer::Reply NodePeer::request(std::string_view method, std::string_view path,
                                  std::string_view json_body) const {
  // One client, built on the first call, serves all peers in the test binary.
  static const support::http::Client client(
      support::http::ClientOptions{.timeout = std::chrono::seconds(10)});
  support::http::Request request;
  request.method = std::string(method);
  request.url = url(path);
  if (!json_body.empty()) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = support::http::bytes_of(json_body);
  }
  auto response = client.send(request);
  // Status 0 marks a failed exchange, with the error text in place of the body; the control
  // methods then print that text in their failure message.
  if (!response) return Reply{0, response.error().display()};
  return Reply{response->status, response->text()};
}

std::string NodePeer::post_control(std::string_view path, std::string_view json_body) const {
  Reply reply = request("POST", path, json_body);
  // EXPECT does not end the test, so the caller still gets the body after a failure.
  EXPECT_EQ(reply.status, 200) << path << ": " << reply.body;
  return reply.body;
}

std::string NodePeer::get_control(std::string_view path) const {
  Reply reply = request("GET", path);
  EXPECT_EQ(reply.status, 200) << path << ": " << reply.body;
  return reply.body;
}

// The pipe is drained before waitpid, since a child that fills it would block and never exit. A
// child ended by a signal also gives -1, and `output` is left untouched when the spawn fails.
int run_process(const std::vector<std::string>& argv, std::string* output) {
  int fd = -1;
  const pid_t pid = spawn_piped(argv, true, &fd);
  if (pid < 0) return -1;
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  int status = 0;
  waitpid(pid, &status, 0);
  if (output != nullptr) *output = std::move(text);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tessora::test
