// The program tessora-sync on the test display: started with a fresh HOME, ended by SIGTERM or SIGINT
// through the normal exit (exit lines, code 0).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/free_port.hpp"
#include "common/temp_dir.hpp"

extern char** environ;

namespace tessora::desktop {
namespace {

// A file that cannot be opened gives empty text, which the polling below treats as no output yet.
std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the program as a child process for the life of the object, with its output in two files
// under the home folder. The waiting methods set pid_ to -1 as soon as they reap the child, so the
// destructor does not signal a process id that the system may have given to another process.
class Program {
 public:
  explicit Program(const std::filesystem::path& home) : out_(home / "stdout.txt"), err_(home / "stderr.txt") {
    // The environment is built from nothing rather than inherited, so settings of the developer's
    // session cannot reach the program. A free port keeps its engine apart from one that already
    // runs on this machine.
    std::vector<std::string> env = {"HOME=" + home.string(), "LANG=en_US.UTF-8",
                                    "TESSORA_ARIA2_PORT=" + std::to_string(tessora::test::free_port())};
    for (const char* name :
         {"PATH", "DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "GDK_BACKEND"}) {
      // A variable that is not set here is left out, not passed on as empty.
      if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    std::vector<char*> envp;
    // These pointers refer to the strings inside env, so env must be complete before this loop; a
    // later push_back could move them. The null pointer after them ends the list for posix_spawn.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = TESSORA_PROGRAM_PATH;
    std::vector<char*> argv = {exe.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child opens the files itself as descriptors 1 and 2, so this process has no descriptors
    // to close.
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Waits (within a generous limit) for `text` on standard output.
  bool wait_for_output(std::string_view text) {
    // 600 rounds with a pause of 100 ms make a limit of about 60 seconds.
    for (int i = 0; i < 600; ++i) {
      if (out().find(text) != std::string::npos) return true;
      if (pid_ <= 0 || ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        // Reads once more, because the program may have written the text between the last read and
        // its exit.
        return out().find(text) != std::string::npos;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Sends `sig` and answers the exit code (-1 when it did not exit by itself).
  int stop(int sig) {
    ::kill(pid_, sig);
    int status = 0;
    for (int i = 0; i < 600; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // Death by the signal itself gives -1, which sets it apart from a handler that leads to a
        // normal exit with code 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // pid_ keeps its value here, so the destructor still kills and reaps a program that ignored
    // the signal.
    return -1;
  }

  std::string out() const { return file_text(out_); }
  std::string err() const { return file_text(err_); }

 private:
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
};

TEST(ProgramTest, SignalsEndTheProgramThroughTheNormalExit) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    // Each signal gets a new home, so the second run cannot find the first one's database.
    // Declared before program, it is destroyed after it, and the folder outlives the process.
    tessora::test::TempDir home{"tessora-program-home-"};
    Program program(home.path());
    const auto database = home.path() / ".local/share/cc.tessora.sync/tasks.db";
    // The signal is sent only after this line has appeared; sent earlier, it could hit the program
    // before startup had got this far.
    ASSERT_TRUE(program.wait_for_output("database_path: \"" + database.string() + "\"")) << program.err();
    EXPECT_EQ(program.stop(sig), 0) << program.err();
    EXPECT_NE(program.out().find("exit requested, code: Some(0)"), std::string::npos) << program.out();
    EXPECT_TRUE(std::filesystem::exists(database));
  }
}

}  // namespace
}  // namespace tessora::desktop
