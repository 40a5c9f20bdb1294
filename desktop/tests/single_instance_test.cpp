/*
 * Runs SocketInstanceGuard over real Unix sockets in temporary directories: one guard listens on
 * instance.sock, and later starts reach it from other threads, from hand-written socket peers or
 * from a forked process. The test thread is also the main thread, so it has to keep turning its
 * loop through run_main_until while helper threads block on the socket. Those threads hand their
 * results back with on_main, and Received collects what the guard's callback delivers. Each test
 * then compares the exact argument lists, which also shows that refused messages left nothing
 * behind.
 */
#include "linux/single_instance.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.hpp"
#include "linux/gtk_main.hpp"
#include "services_support.hpp"

namespace tessora::desktop {
namespace {

using test::run_main_until;

// One entry in argvs and one in cwds per callback, in order of arrival. There is no lock: the
// tests read it on the main thread, and all_on_main checks that the writes happen there too.
struct Received {
  std::vector<std::vector<std::string>> argvs;
  std::vector<std::string> cwds;
  // Starts true and is only ANDed, so a single callback on another thread leaves it false for
  // good.
  bool all_on_main = true;
};

// The callback keeps a reference, so `received` has to outlive the guard; the tests declare it
// before the guard for that reason.
shell::platform::SecondInstanceCallback recorder(Received& received) {
  return [&received](const std::vector<std::string>& argv, const std::string& cwd) {
    received.argvs.push_back(argv);
    received.cwds.push_back(cwd);
    received.all_on_main = received.all_on_main && is_main_thread();
  };
}

// A later start in a thread of its own; the main thread keeps turning the loop meanwhile.
bool second_start(const std::filesystem::path& dir, const std::vector<std::string>& argv) {
  // Set by the posted lambda and read by the loop's condition, both on the main thread, so it
  // needs no lock.
  std::optional<bool> first;
  std::jthread later([&] {
    // This guard ends with the thread's function, so even a start that turned out to be first
    // would not keep the place.
    SocketInstanceGuard guard(dir);
    const bool answer = guard.acquire(argv, [](const auto&, const auto&) {});
    on_main([&first, answer] { first = answer; });
  });
  EXPECT_TRUE(run_main_until([&] { return first.has_value(); }));
  // A start that gave no answer in time counts as "first", so callers expecting false fail as
  // well.
  return first.value_or(true);
}

// Connects to the socket and sends `bytes` as they are; true when the acknowledgement came back.
bool raw_exchange(const std::filesystem::path& socket, const std::string& bytes) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying one byte less than the zeroed field holds keeps the path terminated.
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  bool acked = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);  // a cut-short message ends here rather than waiting out the time-out
    char ack = 0;
    // Only the single byte 0x06 counts; a closed connection (0) or an error (-1) reads as not
    // acknowledged.
    acked = ::recv(fd, &ack, 1, 0) == 1 && ack == 0x06;
  }
  ::close(fd);
  return acked;
}

// Puts the length in front as four bytes, highest first: "argv" becomes 00 00 00 04 followed by
// its four characters.
std::string framed(const std::string& text) {
  const auto n = static_cast<std::uint32_t>(text.size());
  std::string out = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
  return out + text;
}

TEST(SingleInstanceTest, ALaterStartHandsItsArgumentsToTheFirstAndIsToldToEnd) {
  tessora::test::TempDir dir("instance-");
  Received received;
  SocketInstanceGuard first(dir.path());
  ASSERT_TRUE(first.acquire({"/usr/bin/tessora-sync"}, recorder(received)));

  // The last argument mixes a non-ASCII letter, a space and quotes, which must come through the
  // message's encoding unchanged.
  const std::vector<std::string> argv = {"/usr/bin/tessora-sync", "tessora-sync://login?code=abc", "ü \"x\""};
  EXPECT_FALSE(second_start(dir.path(), argv));
  // The sender's answer does not prove that the callback has run, so the loop turns until it has.
  ASSERT_TRUE(run_main_until([&] { return !received.argvs.empty(); }));
  EXPECT_EQ(received.argvs, (std::vector<std::vector<std::string>>{argv}));
  EXPECT_EQ(received.cwds, (std::vector<std::string>{std::filesystem::current_path().string()}));
  EXPECT_TRUE(received.all_on_main);
  const auto mode = std::filesystem::status(dir.path() / "instance.sock").permissions();
  EXPECT_EQ(mode & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
}

TEST(SingleInstanceTest, AStaleSocketIsTakenOverAndTheLockGoesWithTheGuard) {
  tessora::test::TempDir dir("instance-");
  {
    // A socket file without a listener, as a crashed instance leaves it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, (dir.path() / "instance.sock").c_str(), sizeof addr.sun_path - 1);
    // bind creates the file and closing the descriptor does not remove it, so the path stays with
    // nobody behind it.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  Received received;
  {
    SocketInstanceGuard first(dir.path());
    ASSERT_TRUE(first.acquire({"a"}, recorder(received)));
    EXPECT_FALSE(second_start(dir.path(), {"b"}));
    // Waiting here, before the guard goes, means that the second entry below can only have come
    // through the next guard.
    ASSERT_TRUE(run_main_until([&] { return received.argvs.size() == 1; }));
  }
  // The first one ended (as on a restart): the next start is first again and is reached in turn.
  SocketInstanceGuard again(dir.path());
  ASSERT_TRUE(again.acquire({"c"}, recorder(received)));
  EXPECT_FALSE(second_start(dir.path(), {"d"}));
  ASSERT_TRUE(run_main_until([&] { return received.argvs.size() == 2; }));
  EXPECT_EQ(received.argvs[1], std::vector<std::string>{"d"});
}

TEST(SingleInstanceTest, MalformedOrOversizedMessagesAreDroppedAndTheInstanceKeepsServing) {
  tessora::test::TempDir dir("instance-");
  Received received;
  SocketInstanceGuard first(dir.path());
  ASSERT_TRUE(first.acquire({"a"}, recorder(received)));
  const auto socket = dir.path() / "instance.sock";

  // The first case announces 0x7fffffff bytes and sends none. The next three are framed correctly
  // and fail on their content alone. "cut short" keeps 10 bytes: the length, which says 24, and
  // the six characters {"argv of the text.
  const struct {
    const char* name;
    std::string bytes;
  } refused[] = {
      {"length over the bound", framed("").replace(0, 4, std::string("\x7f\xff\xff\xff", 4))},
      {"not JSON", framed("argv")},
      {"argv of numbers", framed(R"({"argv":[1,2],"cwd":"/"})")},
      {"no cwd", framed(R"({"argv":["x"]})")},
      {"cut short", framed(R"({"argv":["x"],"cwd":"/"})").substr(0, 10)},
  };
  for (const auto& c : refused) {
    std::optional<bool> acked;
    // The exchange blocks in recv, so it gets its own thread and the main loop stays free.
    std::jthread peer([&] {
      const bool a = raw_exchange(socket, c.bytes);
      on_main([&acked, a] { acked = a; });
    });
    ASSERT_TRUE(run_main_until([&] { return acked.has_value(); })) << c.name;
    EXPECT_FALSE(*acked) << c.name;
  }

  // A sender refuses an argument list over the bound itself.
  const std::vector<std::string> huge = {"x", std::string(kMaxInstanceMessage, 'a')};
  EXPECT_FALSE(send_to_running_instance(socket, huge, "/").has_value());

  EXPECT_FALSE(second_start(dir.path(), {"ok"}));
  ASSERT_TRUE(run_main_until([&] { return !received.argvs.empty(); }));
  EXPECT_EQ(received.argvs, (std::vector<std::vector<std::string>>{{"ok"}}));
}

TEST(SingleInstanceTest, ASlowPeerHoldsNeitherTheNextStartNorItsPlacePast5s) {
  tessora::test::TempDir dir("instance-");
  Received received;
  SocketInstanceGuard first(dir.path());
  ASSERT_TRUE(first.acquire({"a"}, recorder(received)));
  const auto socket = dir.path() / "instance.sock";

  // A peer that trickles a byte every second (for 30 s at most) and never completes its message.
  const int slow = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(slow, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::optional<bool> slow_closed;
  std::jthread trickler([&] {
    bool closed = false;
    // The text has 27 characters, so the frame has 31 bytes; at most 30 are sent and the message
    // stays one byte short.
    const std::string frame = framed(R"({"argv":["slow"],"cwd":"/"})");
    for (std::size_t i = 0; i < 30 && !closed; ++i) {
      // MSG_NOSIGNAL turns writing to a closed peer into an error instead of a SIGPIPE that would
      // end the test program.
      closed = ::send(slow, frame.data() + i, 1, MSG_NOSIGNAL) != 1;
      pollfd p{slow, POLLIN, 0};
      // The wait is both the one-second pause between bytes and the watch for the guard closing
      // the connection.
      if (::poll(&p, 1, 1000) > 0) {
        char byte = 0;
        closed = ::recv(slow, &byte, 1, 0) == 0;
      }
    }
    on_main([&slow_closed, closed] { slow_closed = closed; });
  });
  // A real later start meanwhile is heard and acknowledged (its own wait is 5 s).
  std::optional<bool> handed;
  std::jthread later([&] {
    const bool ok = send_to_running_instance(socket, {"real"}, "/").has_value();
    on_main([&handed, ok] { handed = ok; });
  });
  ASSERT_TRUE(run_main_until([&] { return handed.has_value(); }));
  EXPECT_TRUE(*handed);
  ASSERT_TRUE(run_main_until([&] { return !received.argvs.empty(); }));
  EXPECT_EQ(received.argvs, (std::vector<std::vector<std::string>>{{"real"}}));
  // The slow one is closed once its 5 s are up, long before its message could be whole.
  ASSERT_TRUE(run_main_until([&] { return slow_closed.has_value(); }));
  // True only if the guard ended the connection; running out of the 30 bytes would leave it false.
  EXPECT_TRUE(*slow_closed);
  ::close(slow);
  EXPECT_EQ(received.argvs.size(), 1u);
}

TEST(SingleInstanceTest, AStartOfAnotherUserIsNotHeard) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a peer under another uid";
  tessora::test::TempDir dir("instance-");
  Received received;
  SocketInstanceGuard first(dir.path());
  ASSERT_TRUE(first.acquire({"a"}, recorder(received)));
  // Open the folder and socket to everyone, so only the peer check stands in the way.
  namespace fs = std::filesystem;
  // Without this the child would already fail on file permissions, and the check of the peer's
  // user would go untested.
  fs::permissions(dir.path(), fs::perms::all);
  fs::permissions(dir.path() / "instance.sock", fs::perms::all);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, because after setuid the process no longer has the right to change it.
    const bool dropped = ::setgid(65534) == 0 && ::setuid(65534) == 0;
    // The exit code tells the outcomes apart: 2 when the user could not be changed, 0 when the
    // message was acknowledged, 1 when it was not. _exit skips the destructors and exit handlers
    // copied from the parent.
    const bool sent =
        dropped && send_to_running_instance(dir.path() / "instance.sock", {"intruder"}, "/").has_value();
    ::_exit(!dropped ? 2 : sent ? 0 : 1);
  }
  int status = -1;
  // Polls with WNOHANG, since a blocking wait would stop the main loop while the child waits for
  // its answer.
  ASSERT_TRUE(run_main_until([&] { return ::waitpid(child, &status, WNOHANG) == child; }));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);  // connected, but no acknowledgement

  fs::permissions(dir.path(), fs::perms::owner_all);

  EXPECT_FALSE(second_start(dir.path(), {"same user"}));
  ASSERT_TRUE(run_main_until([&] { return !received.argvs.empty(); }));
  EXPECT_EQ(received.argvs, (std::vector<std::vector<std::string>>{{"same user"}}));
}

TEST(SingleInstanceTest, TheRunDirectoryIsAPrivateOneUnderXdgRuntimeDir) {
  tessora::test::TempDir runtime("runtime-");
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  const auto dir = instance_directory();
  ASSERT_TRUE(dir.has_value()) << dir.error();
  EXPECT_EQ(*dir, runtime.path() / "cc.tessora.sync");
  EXPECT_EQ(std::filesystem::status(*dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  // A folder others can write is not used.
  std::filesystem::permissions(*dir, std::filesystem::perms::others_all, std::filesystem::perm_options::add);
  const auto unsafe = instance_directory();
  ASSERT_FALSE(unsafe.has_value());
  EXPECT_EQ(unsafe.error(), dir->string() + " is not a private directory of this user");
  // Then the guard cannot know of other instances and lets this one run.
  SocketInstanceGuard guard;
  EXPECT_TRUE(guard.acquire({"a"}, [](const auto&, const auto&) {}));
  // No lock file shows that the guard left the refused folder alone.
  EXPECT_FALSE(std::filesystem::exists(*dir / "instance.lock"));
}

}  // namespace
}  // namespace tessora::desktop
