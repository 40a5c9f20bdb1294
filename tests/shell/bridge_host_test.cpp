// tessora-bridge end to end: a fresh HOME, the real aria2c, moto as the store and the fake service's STS
// route; requests over the test bridge's HTTP.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/free_port.hpp"
#include "common/moto_peer.hpp"
#include "common/node_peer.hpp"
#include "common/temp_dir.hpp"
#include "support/http.hpp"
#include "support/json.hpp"

extern char** environ;

namespace tessora::test {
namespace {

// Reaches the host through its environment and comes back in a header of the requests that post()
// authorises.
constexpr const char* kBridgeToken = "bridge-token-5d1e";
// The fake service is told to expect this sign-in token, and the tests store it through the bridge
// in sealed form.
constexpr const char* kSignIn = "tok-bridge-sign-in";

// A file that does not exist yet reads as empty, which lets the polling below start before the
// host has created it.
std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every log file of `dir` (one a UTC day) in name order, so a run across midnight reads as one text.
std::string log_files_text(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // With the error code a missing folder counts as an empty one instead of throwing, so the log
  // can be polled before the host has made its folder.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::string text;
  for (const auto& f : files) text += file_text(f);
  return text;
}

// Polls `text()` until it holds `needle` (the writer thread writes the log file on its own); 60 s at most.
template <typename Text>
std::string wait_for_text(Text text, const std::string& needle) {
  // A steady clock keeps the limit right when the system time is changed during the wait.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string now = text();
  while (now.find(needle) == std::string::npos && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = text();
  }
  // Returns the last text read, at a timeout too, so callers must search it again and can print it
  // when the needle is missing.
  return now;
}

// Gives each test its own home folder, object store and fake service. The host itself is started
// by the test through start_host(), so that a test can first put files in place that the host
// should find.
class BridgeHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store comes first because the fake service is then given its details.
    moto_ = std::make_unique<MotoPeer>();
    service_ = std::make_unique<NodePeer>(source_path("tests/peers/fake-service/server.js"));
    service_->post_control("/__control/sts-moto", fake_service_moto_mode(*moto_));
    service_->post_control("/__control/sts",
                           std::string(R"({"expect":{"userId":"u-1","token":")") + kSignIn + "\"}}");
    // The environment built in start_host() sets no XDG variable, so the program's data is
    // expected in the default place below HOME.
    data_ = home_.path() / ".local/share/cc.tessora.sync";
  }
  // The host goes first, since it talks to both peers until it ends. If the test has already
  // stopped it, stop_host() returns at once.
  void TearDown() override {
    stop_host();
    service_.reset();
    moto_.reset();
  }

  void start_host() {
    port_ = free_port();
    out_ = home_.path() / "stdout.txt";
    err_ = home_.path() / "stderr.txt";
    // This list is the host's whole environment; of the test's own variables only PATH is passed
    // on, so settings of the machine cannot change the result. The engine's port is stored in
    // engine_port_ on the way, for tests that talk to aria2 directly.
    std::vector<std::string> env = {"HOME=" + home_.path().string(),
                                    "PATH=" + std::string(std::getenv("PATH")),
                                    "TESSORA_TEST_BRIDGE_TOKEN=" + std::string(kBridgeToken),
                                    "TESSORA_ARIA2_PORT=" + std::to_string(engine_port_ = free_port()),
                                    "TESSORA_API_BASE_URL=" + service_->url(),
                                    "AWS_ENDPOINT_URL_S3=" + moto_->endpoint(),
                                    "AWS_REGION=" + std::string(MotoPeer::kRegion),
                                    "LANG=en_US.UTF-8"};
    std::vector<char*> envp;
    // The pointers refer to the strings in env, so env must not change from here until the spawn.
    // posix_spawn() needs the null pointer as the end mark.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = std::string(TESSORA_BINARY_DIR) + "/tessora-bridge";
    std::string port_text = std::to_string(port_);
    std::vector<char*> argv = {exe.data(), const_cast<char*>("--port"), port_text.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptors 1 and 2 go to files rather than pipes: the host cannot block on a full pipe, and
    // the tests can read the output again at any time.
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Requests may follow only once the host says that it is listening. If the line does not come,
    // its error output explains the failure.
    ASSERT_NE(wait_for_text([&] { return file_text(out_); }, "bridge listening").find("bridge listening"),
              std::string::npos)
        << file_text(err_);
  }

  // Ends the host with SIGTERM (the exit handler runs); its exit status.
  int stop_host() {
    // Without a running host there is nothing to signal. The check matters because kill() with 0
    // or a negative number addresses a whole group of processes.
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    // 600 rounds of 100 ms give the exit handler about 60 seconds; after that the host is killed
    // and -1 reported.
    for (int i = 0; i < 600; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Once collected, the process id may be given to another process, so it is forgotten here
        // and a second call does nothing.
        pid_ = -1;
        // Death by a signal counts as -1, so a result of 0 proves that the host handled SIGTERM
        // and ended by itself.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
  }

  // A status of 0 means that no HTTP reply arrived at all.
  struct Answer {
    long status = 0;
    std::string body;
  };
  // Calls one operation of the bridge with a JSON body. The name becomes a single percent-encoded
  // segment of the path; with_token = false leaves the token header out to test the refusal.
  Answer post(const std::string& name, const std::string& body, bool with_token = true) {
    support::http::Client client{support::http::ClientOptions{}};
    support::http::Request request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port_) + "/ipc/" + support::http::percent_encode(name);
    request.headers.push_back({"Content-Type", "application/json"});
    if (with_token) request.headers.push_back({"x-tessora-bridge-token", kBridgeToken});
    request.body = support::http::bytes_of(body);
    request.timeout = std::chrono::seconds(30);
    auto reply = client.send(request);
    EXPECT_TRUE(reply) << name;
    // The failure is already recorded above; the empty answer lets the caller's own status check
    // fail as well.
    if (!reply) return {};
    return {reply->status, reply->text()};
  }

  // Declared first and so destroyed last: the folder outlives the peers declared below it.
  TempDir home_{"tessora-bridge-home-"};
  std::filesystem::path data_, out_, err_;
  std::uint16_t port_ = 0;
  std::uint16_t engine_port_ = 0;
  // -1 means that no host is running.
  pid_t pid_ = -1;
  std::unique_ptr<MotoPeer> moto_;
  std::unique_ptr<NodePeer> service_;
};

TEST_F(BridgeHostTest, FirstStartThenUploadThroughTheBridgeAndExit) {
  start_host();
  const std::string out = file_text(out_);
  EXPECT_NE(out.find("database_path: \"" + (data_ / "tasks.db").string() + "\"\n"), std::string::npos) << out;

  // The log file of the day: the first record, then the start-up lines in order.
  const auto log_dir = home_.path() / ".local/state/cc.tessora.sync/logs";
  const auto logs = [&] { return log_files_text(log_dir); };
  const std::string session_line = "aria2 session path: \"" + (data_ / "aria2-0.session").string() + "\"";
  // Waits for the last of the start-up lines checked below; as they are written in order, the
  // earlier ones are then present too.
  const std::string log = wait_for_text(logs, session_line);
  const auto first_line = log.substr(0, log.find('\n'));
  EXPECT_NE(first_line.find(" INFO sync_lib::log: Logging initialized. Log files located at: \"" +
                            log_dir.string() + "\""),
            std::string::npos)
      << first_line;
  std::size_t at = 0;
  for (const std::string& line : std::vector<std::string>{
           " INFO sync_lib::tray: region: mainland",
           "sync_lib: app data directory: \"" + data_.string() + "\"", "aria2 data path: ", session_line}) {
    const auto found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    // The next search starts at this match, so a line that exists but comes too early is not
    // found.
    at = found;
  }
  // The database path is printed on standard output only and must stay out of the log.
  EXPECT_EQ(log.find("database_path"), std::string::npos);

  // Without the token nothing runs.
  const std::string file = (home_.path() / "a.bin").string();
  // 3 MiB + 17 bytes, so the length is not a whole number of MiB. The temporary stream is closed
  // at the end of the statement, which puts the complete file on disk before the upload reads it.
  std::ofstream(file, std::ios::binary) << std::string(3 * 1024 * 1024 + 17, 'x');
  const std::string create = R"({"request":{"file_path":")" + file + R"(","remote_path":"bridge/a.bin"}})";
  EXPECT_EQ(post("create_upload_task", create, false).status, 403);
  // The empty list proves that the refused call left no task behind, not just that it answered
  // 403.
  EXPECT_EQ(post("get_all_tasks", "{}").body, "[]");

  auto unknown = post("get_subdirs", "{}");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, "\"Command get_subdirs not found\"");

  // The sign-in record as the interface stores it (token sealed), then an upload into moto.
  auto sealed = post("shell.secret.protect", std::string(R"({"text":")") + kSignIn + "\"}");
  ASSERT_EQ(sealed.status, 200) << sealed.body;
  EXPECT_TRUE(sealed.body.starts_with("\"v1:")) << sealed.body;
  // The sealed answer is already a JSON string with its quotes, so it goes into the record as it
  // stands.
  auto stored = post(
      "shell.store.set",
      R"({"file":"store-oversea.json","key":"requestToken","value":{"userId":"u-1","orgId":"o-1","token":)" +
          sealed.body + "}}");
  ASSERT_EQ(stored.status, 200) << stored.body;
  // The store file must not show the token in plain text.
  EXPECT_EQ(file_text(data_ / "store-oversea.json").find(kSignIn), std::string::npos);
  // The same body that was refused without the token is accepted now.
  auto created = post("create_upload_task", create);
  ASSERT_EQ(created.status, 200) << created.body;
  auto info = json::parse(created.body);
  ASSERT_TRUE(info);
  const std::string id = info->find("id")->as_string();
  std::string status;
  // Polls for about 120 seconds at least, but also ends on "Failed", so a broken upload is
  // reported without waiting out the limit.
  for (int i = 0; i < 1200 && status != "Completed" && status != "Failed"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto task = json::parse(post("get_task", R"({"taskId":")" + id + "\"}").body);
    if (task && task->find("status")) status = task->find("status")->as_string();
  }
  EXPECT_EQ(status, "Completed") << file_text(err_);

  // The process has ended: its exit line must already be in the file, nothing more comes.
  EXPECT_EQ(stop_host(), 0);
  EXPECT_NE(logs().find(" INFO sync_lib: exit requested, code: Some(0)"), std::string::npos) << logs();
}

// Modes of every entry below `root` that are not owner-only, as "path mode" lines.
std::vector<std::string> open_modes(const std::filesystem::path& root) {
  std::vector<std::string> out;
  auto check = [&](const std::filesystem::path& p) {
    struct stat st {};
    // A symbolic link is skipped because its own mode says nothing about access. An entry that
    // vanishes between the listing and this call is skipped too, as the host may still be working.
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
    // The mask also keeps the set-user, set-group and sticky bits, so a file with one of those is
    // reported even if its other bits are right.
    const mode_t mode = st.st_mode & 07777;
    const mode_t want = S_ISDIR(st.st_mode) ? 0700 : 0600;
    if (mode != want)
      out.push_back(p.string() + " " + std::to_string(mode >> 6) + std::to_string((mode >> 3) & 7) +
                    std::to_string(mode & 7));
  };
  // The iterator below yields what is inside root but not root itself.
  check(root);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) check(entry.path());
  return out;
}

TEST_F(BridgeHostTest, EveryFileAndFolderOfTheProgramIsTheUsersAlone) {
  // Left by an older version: folders 0755, files 0644.
  const auto state_dir = home_.path() / ".local/state/cc.tessora.sync";
  const auto cache_dir = home_.path() / ".cache/cc.tessora.sync";
  for (const auto& dir : {data_, state_dir / "logs", cache_dir / "thumbs"}) {
    std::filesystem::create_directories(dir);
  }
  // The modes are set explicitly because those from create_directories() depend on the umask. The
  // parents are listed as well, since the calls above created them along the way.
  for (const auto& dir : {data_, state_dir, state_dir / "logs", cache_dir, cache_dir / "thumbs"}) {
    ::chmod(dir.c_str(), 0755);
  }
  // One old file in each of the three folders, some of them nested, so the host has to correct
  // what it finds and not only what it creates.
  for (const auto& file : {data_ / "aria2-0.session", state_dir / "logs/tessora-sync.log.2020-01-01",
                           cache_dir / "thumbs/a.png"}) {
    std::ofstream(file) << "old\n";
    ::chmod(file.c_str(), 0644);
  }

  // Must come after the old files are in place, so that the start itself has to deal with them.
  start_host();
  // Sign-in, an upload, a download and a download left unfinished (the engine keeps it in its session).
  auto sealed = post("shell.secret.protect", std::string(R"({"text":")") + kSignIn + "\"}");
  ASSERT_EQ(sealed.status, 200) << sealed.body;
  ASSERT_EQ(
      post(
          "shell.store.set",
          R"({"file":"store-oversea.json","key":"requestToken","value":{"userId":"u-1","orgId":"o-1","token":)" +
              sealed.body + "}}")
          .status,
      200);
  const std::string file = (home_.path() / "a.bin").string();
  std::ofstream(file, std::ios::binary) << std::string(1024 * 1024 + 3, 'y');
  auto created = post("create_upload_task",
                      R"({"request":{"file_path":")" + file + R"(","remote_path":"modes/a.bin"}})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = json::parse(created.body)->find("id")->as_string();
  std::string status;
  for (int i = 0; i < 600 && status != "Completed" && status != "Failed"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto task = json::parse(post("get_task", R"({"taskId":")" + id + "\"}").body);
    if (task && task->find("status")) status = task->find("status")->as_string();
  }
  EXPECT_EQ(status, "Completed") << file_text(err_);

  // The engine has a secret of its own, separate from the bridge token; the bridge hands it out as
  // a JSON string.
  auto secret = json::parse(post("shell.engine.rpcSecret", "{}").body);
  ASSERT_TRUE(secret && secret->kind() == json::Kind::String);
  const std::string token = json::quote("token:" + secret->as_string());
  // Calls aria2 directly on its port, not through the bridge. The token is the first parameter, so
  // params must be empty or begin with a comma: ",[\"a\"]" gives [token,["a"]].
  auto rpc = [&](const std::string& method, const std::string& params) {
    support::http::Client client{support::http::ClientOptions{}};
    support::http::Request request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(engine_port_) + "/jsonrpc";
    const std::string body =
        R"({"jsonrpc":"2.0","id":"t","method":")" + method + R"(","params":[)" + token + params + "]}";
    request.body = support::http::bytes_of(body);
    request.timeout = std::chrono::seconds(10);
    auto reply = client.send(request);
    EXPECT_TRUE(reply && reply->is_success()) << method;
    return reply ? reply->text() : std::string();
  };
  const auto downloads = home_.path() / "dl";
  std::filesystem::create_directories(downloads);
  const std::string done = rpc("aria2.addUri", ",[" + json::quote(service_->url("/files/7")) +
                                                   "],{\"dir\":" + json::quote(downloads.string()) + "}");
  // The gid is aria2's handle for the download and is what tellStatus asks for.
  const std::string gid = json::parse(done)->find("result")->as_string();
  std::string state;
  for (int i = 0; i < 600 && state != "complete" && state != "error"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto told = json::parse(rpc("aria2.tellStatus", "," + json::quote(gid) + ",[\"status\"]"));
    if (told && told->find("result")) state = told->find("result")->find("status")->as_string();
  }
  EXPECT_EQ(state, "complete");
  // The query text serves as a marker to look for in the session file. The download is added
  // paused, so it stays unfinished and belongs in the saved session.
  const std::string kept = service_->url("/files/8?signature=kept-in-the-session");
  rpc("aria2.addUri",
      ",[" + json::quote(kept) + "],{\"pause\":\"true\",\"dir\":" + json::quote(downloads.string()) + "}");
  // Makes the engine write its session now, so the next check sees the mode of a file written
  // while the host is running.
  rpc("aria2.saveSession", "");
  // Comparing with an empty list makes a failure print the paths and modes that are wrong.
  EXPECT_EQ(open_modes(data_), std::vector<std::string>{});

  // A clean exit is needed here, as the engine's last write of its session is part of what is
  // checked next.
  EXPECT_EQ(stop_host(), 0);
  // The engine wrote its session again at its exit.
  EXPECT_NE(file_text(data_ / "aria2-0.session").find("kept-in-the-session"), std::string::npos);
  for (const auto& root : {data_, state_dir, cache_dir}) {
    EXPECT_EQ(open_modes(root), std::vector<std::string>{}) << root;
  }
  // The mode check passes for files that do not exist, so these two lines make sure that the
  // database and the store were really there to be checked.
  EXPECT_TRUE(std::filesystem::exists(data_ / "tasks.db"));
  EXPECT_TRUE(std::filesystem::exists(data_ / "store-oversea.json"));
}

TEST_F(BridgeHostTest, RefusesToStartWithoutAToken) {
  std::string output;
  // env -u removes the variable in case the shell that runs the tests has it set.
  const int status = run_process({"env", "-u", "TESSORA_TEST_BRIDGE_TOKEN",
                                  std::string(TESSORA_BINARY_DIR) + "/tessora-bridge", "--port", "0"},
                                 &output);
  EXPECT_NE(status, 0);
  // The message must name the missing variable, so that the refusal is not mistaken for some other
  // failed start.
  EXPECT_NE(output.find("TESSORA_TEST_BRIDGE_TOKEN"), std::string::npos) << output;
}

}  // namespace
}  // namespace tessora::test
