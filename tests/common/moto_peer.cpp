/*
 * Runs a moto server on a loopback port and brings it to the point where it refuses wrongly signed
 * requests. Construction has a fixed order: pick the port, get a server from the fork service or
 * spawn one, poll until it answers, then create the user, role and bucket. AWS calls go through
 * signed_request, which signs the same values it sends. A failed set-up aborts the binary, while a
 * failed role or listing call later only fails the current test. forked_ decides how the process
 * is watched and ended, since only a child of this process can be waited for.
 */
#include "common/moto_peer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <pugixml.hpp>
#include <thread>
#include <vector>

#include "common/free_port.hpp"
#include "support/crypto.hpp"
#include "support/http.hpp"
#include "support/json.hpp"
#include "support/time.hpp"

extern char** environ;

namespace tessora::test {
namespace {

namespace http = support::http;
namespace s3 = upload::s3;

// The IAM calls made while checks are off; moto counts them before it starts checking.
constexpr int kBootstrapActions = 5;

[[noreturn]] void fail_loudly(const std::string& message) {
  std::fprintf(stderr, "MotoPeer: %s\n", message.c_str());
  std::abort();
}

// Tries the PATH directories from left to right and the pyenv shims last; the first executable
// match wins and empty parts are skipped. With PATH "/usr/bin::/bin" it looks in /usr/bin, /bin
// and then the shims. Answers an empty string when nothing matches.
std::string find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  dirs += ":/root/.pyenv/shims";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const auto end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty()) {
      const std::string candidate = dir + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

// Built on first use and then shared by all requests here. The 30 s are the general limit;
// wait_until_served sets a shorter one on its probes.
const http::Client& client() {
  static const http::Client c(http::ClientOptions{.timeout = std::chrono::seconds(30)});
  return c;
}

// Escaping both sides keeps the quotes, braces and colons of a policy document from disturbing the
// form. {"Action", "CreateUser"} and {"UserName", "tessora"} become
// Action=CreateUser&UserName=tessora.
std::string form(std::initializer_list<std::pair<std::string_view, std::string_view>> params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out.push_back('&');
    out += http::percent_encode(name) + "=" + http::percent_encode(value);
  }
  return out;
}

// Takes the first element of that name at any depth. A body that does not parse and a missing
// element both give an empty string, so callers check the status first.
std::string xml_field(const std::string& body, const char* name) {
  pugi::xml_document doc;
  if (!doc.load_string(body.c_str())) return {};
  const auto node = doc.select_node((std::string("//") + name).c_str());
  return node ? std::string(node.node().text().get()) : std::string();
}

constexpr std::string_view kAllowAll =
    R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":"*","Resource":"*"}]})";
constexpr std::string_view kAllowS3 =
    R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":"s3:*","Resource":"*"}]})";
// Says who may assume the role; what the role may then do is set by kAllowS3.
constexpr std::string_view kTrustAll =
    R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":{"AWS":"*"},"Action":"sts:AssumeRole"}]})";
constexpr std::string_view kFormType = "application/x-www-form-urlencoded; charset=utf-8";

// Asks the moto-fork service at `socket_path` for a server on `port` that logs to `log_path` and ends with
// this process; answers its pid, or -1 when the service does not answer.
pid_t fork_server(const std::string& socket_path, std::uint16_t port, const std::string& log_path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path also has to hold the closing zero, so a path exactly as long as the array is refused
  // too. The -1 makes the constructor spawn a server instead.
  if (socket_path.size() >= sizeof(address.sun_path)) {
    ::close(fd);
    return -1;
  }
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  const timeval limit{.tv_sec = 30, .tv_usec = 0};  // a hang guard: the service answers at once
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  json::Writer w;
  w.begin_object().key("host").string("127.0.0.1").key("port").number(std::uint32_t{port});
  // The same unchecked count that spawn_server passes through the environment, so prepare() works
  // alike with both kinds of server.
  w.key("log").string(log_path).key("no_auth_count").number(kBootstrapActions);
  w.key("owner").number(static_cast<std::int64_t>(::getpid())).end_object();
  const std::string request = w.str() + "\n";
  std::string answer;
  // MSG_NOSIGNAL turns a service that has gone away into an error instead of a SIGPIPE that would
  // end the tests. A failed or partial send leaves `answer` empty, which ends in -1 below.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[256];
    ssize_t n = 0;
    // The answer is one line that may arrive in pieces; end of stream, an error or the receive
    // limit also ends the loop.
    while (answer.find('\n') == std::string::npos && (n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0)
      answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto parsed = json::parse(answer);
  if (!parsed || parsed->kind() != json::Kind::Object) return -1;
  const json::Value* pid = parsed->find("pid");
  // Only an unsigned number counts as a pid, so an answer object without one is treated like no
  // answer.
  if (pid == nullptr || pid->kind() != json::Kind::Number ||
      pid->as_number().type != json::Number::Type::Unsigned)
    return -1;
  return static_cast<pid_t>(pid->as_number().u);
}

// Signal 0 is not delivered; it only tests whether the pid exists. EPERM means that it exists but
// belongs to someone else. A process that has ended still counts as alive until its parent reaps
// it.
bool alive(pid_t pid) {
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

MotoPeer::MotoPeer(std::string bucket) : bucket_(std::move(bucket)) {
  // Chosen first, because the log's name and both ways of starting the server need it.
  port_ = free_port();
  // The port in the name keeps servers that run at the same time from writing to one log.
  const std::string log_path =
      (std::filesystem::temp_directory_path() / ("moto-" + std::to_string(port_) + ".log")).string();
  if (const char* socket_path = std::getenv("TESSORA_MOTO_FORK"); socket_path != nullptr && *socket_path) {
    pid_ = fork_server(socket_path, port_, log_path);
    // Without a usable pid this stays false, and the server is spawned below.
    forked_ = pid_ > 0;
  }
  if (!forked_) spawn_server(log_path);
  wait_until_served(log_path);
  prepare();
}

void MotoPeer::spawn_server(const std::string& log_path) {
  const std::string program = find_on_path("moto_server");
  if (program.empty()) {
    fail_loudly(
        "moto_server not found on PATH; it comes with the machine image and cannot be installed here");
  }
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    // Dropped so that the value appended after the loop is the only one the server can find.
    if (std::string_view(*e).starts_with("INITIAL_NO_AUTH_ACTION_COUNT=")) continue;
    env_text.emplace_back(*e);
  }
  env_text.push_back("INITIAL_NO_AUTH_ACTION_COUNT=" + std::to_string(kBootstrapActions));
  std::vector<char*> envp;
  // The pointers reach into env_text, so it has to be complete before this loop.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Through setpriv: killed when this process dies, so it cannot hold the test runner's pipes open.
  std::vector<std::string> argv_text{
      "/usr/bin/setpriv",   "--pdeathsig", "KILL", "--", program, "-H", "127.0.0.1", "-p",
      std::to_string(port_)};
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Truncated, so a log left by an earlier server on the same port is not mixed with this one.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // The actions run in the order they were added: standard output is the log by now, and standard
  // error follows it there.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // posix_spawn does not search PATH, hence the full path to setpriv. setpriv then executes the
  // server in its own place, so pid_ is not the pid of a wrapper left waiting. Errors come back as
  // the result, not in errno.
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) fail_loudly("cannot start " + program);
}

// A forked server is not our child and waitpid would fail on it, so its pid is probed. For an own
// child this call also reaps, so it answers true only once; both callers act on the first true.
bool MotoPeer::server_ended() const {
  return forked_ ? !alive(pid_) : ::waitpid(pid_, nullptr, WNOHANG) == pid_;
}

void MotoPeer::wait_until_served(const std::string& log_path) const {
  // A hang guard, not a pace: on a loaded machine (two processors beside other work) moto's start has
  // taken more than 30 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (true) {
    http::Request probe;
    probe.url = endpoint() + "/moto-api/data.json";
    // Keeps one hanging probe from using up the whole deadline.
    probe.timeout = std::chrono::seconds(2);
    auto reply = client().send(probe);
    if (reply && reply->status == 200) break;
    // A server that has already ended stops the wait at once instead of after the full 120 s.
    if (std::chrono::steady_clock::now() > deadline || server_ended()) {
      fail_loudly("moto_server did not start; see " + log_path);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The five IAM calls here are exactly the kBootstrapActions that moto leaves unchecked. Another
// call before set_checks needs a higher count, or it would be checked against a key moto does not
// know.
void MotoPeer::prepare() {
  // Unchecked phase: the key only routes the calls to IAM.
  const s3::SigningCredentials bootstrap{"AKIABOOTSTRAP0000000", "bootstrap", ""};
  const auto iam = [&](std::string body) {
    auto reply = signed_request("iam", "POST", "/", body, bootstrap, kFormType);
    if (reply.status != 200) fail_loudly("IAM set-up failed: " + reply.body);
    return reply.body;
  };
  iam(form({{"Action", "CreateUser"}, {"UserName", "tessora"}, {"Version", "2010-05-08"}}));
  const std::string key =
      iam(form({{"Action", "CreateAccessKey"}, {"UserName", "tessora"}, {"Version", "2010-05-08"}}));
  // The last field stays empty because a long-term key has no session token, and signed_request
  // then leaves that header out.
  user_key_ = {xml_field(key, "AccessKeyId"), xml_field(key, "SecretAccessKey"), ""};
  // Has to come before checks are on: from then on the user's calls need this permission.
  iam(form({{"Action", "PutUserPolicy"},
            {"UserName", "tessora"},
            {"PolicyName", "all"},
            {"PolicyDocument", kAllowAll},
            {"Version", "2010-05-08"}}));
  const std::string role = iam(form({{"Action", "CreateRole"},
                                     {"RoleName", "uploader"},
                                     {"AssumeRolePolicyDocument", kTrustAll},
                                     {"Version", "2010-05-08"}}));
  role_arn_ = xml_field(role, "Arn");
  iam(form({{"Action", "PutRolePolicy"},
            {"RoleName", "uploader"},
            {"PolicyName", "s3"},
            {"PolicyDocument", kAllowS3},
            {"Version", "2010-05-08"}}));
  set_checks(true);

  // Checked from here on: a wrongly signed request must be refused, or the tests would prove nothing.
  auto refused =
      signed_request("s3", "GET", "/", "", {user_key_.access_key_id, user_key_.secret_access_key + "x", ""});
  // One letter added to the secret spoils the signature while the key id stays known, so a 403
  // shows that signatures are really compared.
  if (refused.status != 403) fail_loudly("moto_server does not check signatures");

  // The first properly signed request under checks, so it also shows that the new key and its
  // policy are accepted.
  auto created = signed_request("s3", "PUT", "/" + bucket_, "", user_key_);
  if (created.status != 200) fail_loudly("cannot create bucket: " + created.body);
}

// Gives the server 100 rounds of 20 ms, about 2 s, to end after SIGTERM before SIGKILL follows.
MotoPeer::~MotoPeer() {
  // Zero and negative pids address groups of processes in kill, so they must not get there.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (server_ended()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  // An own child has to be reaped here, or it would stay as a zombie until the test binary ends.
  if (!forked_) {
    ::waitpid(pid_, nullptr, 0);
    return;
  }
  // The service reaps it.
  while (alive(pid_)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

std::string MotoPeer::endpoint() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void MotoPeer::set_checks(bool on) const {
  http::Request request;
  request.method = "POST";
  request.url = endpoint() + "/moto-api/reset-auth";
  // The body is the number of coming requests that moto leaves unchecked: "0" checks from the next
  // one on, "inf" checks none.
  const std::string body = on ? "0" : "inf";
  request.body = http::bytes_of(body);
  auto reply = client().send(request);
  if (!reply || reply->status != 200) fail_loudly("cannot switch moto's signature checks");
}

// Builds the signed headers first, computes the signature over them and adds the authorization
// header last, since it cannot cover itself. Without any HTTP answer the status is 0 and the body
// holds the error text, so comparing with the expected status also catches a dead server.
MotoPeer::Reply MotoPeer::signed_request(std::string_view service, std::string_view method,
                                         std::string_view path, std::string_view body,
                                         const s3::SigningCredentials& key, std::string_view content_type,
                                         std::span<const s3::QueryParam> query) const {
  // Read once: the date header and the signature must carry the same time, and two readings could
  // fall in different seconds.
  const auto now = support::now_utc();
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  const std::string payload = support::sha256_hex(body);
  std::vector<http::Header> headers{
      {"host", host}, {"x-amz-content-sha256", payload}, {"x-amz-date", s3::amz_date(now)}};
  // The optional headers are added before `input` is built so that the signature covers them as
  // well.
  if (!key.session_token.empty()) headers.push_back({"x-amz-security-token", key.session_token});
  if (!content_type.empty()) headers.push_back({"content-type", std::string(content_type)});
  const s3::CanonicalInput input{method, path, query, headers, payload};
  headers.push_back({"authorization", s3::authorization_header(input, key, {kRegion, service, now})});
  http::Request request;
  request.method = std::string(method);
  request.url = endpoint() + std::string(path);
  // Uses the canonical form that signing is based on, so the order and escaping in the URL agree
  // with the signature.
  if (!query.empty()) request.url += "?" + s3::canonical_query(query);
  request.headers = std::move(headers);
  request.body = http::bytes_of(body);
  auto reply = client().send(request);
  if (!reply) return {0, reply.error().display()};
  return {reply->status, std::string(reply->body.begin(), reply->body.end())};
}

std::vector<std::string> MotoPeer::open_uploads() const {
  const auto temporary = assume_role();
  // A bare "uploads" parameter turns the GET on the bucket into the listing of open multipart
  // uploads.
  const std::vector<s3::QueryParam> query{{"uploads", ""}};
  const auto reply = signed_request(
      "s3", "GET", "/" + bucket_, "",
      {temporary.access_key_id, temporary.secret_access_key, temporary.session_token}, {}, query);
  EXPECT_EQ(reply.status, 200) << reply.body;
  std::vector<std::string> keys;
  pugi::xml_document doc;
  if (!doc.load_string(reply.body.c_str())) return keys;
  // local-name() ignores namespace prefixes, and going through Upload picks only the Key elements
  // directly inside one.
  for (const auto& node : doc.select_nodes("//*[local-name()='Upload']/*[local-name()='Key']")) {
    keys.emplace_back(node.node().text().get());
  }
  return keys;
}

// Signed with the user's key, as it is the user who assumes the role. On a refused call the test
// is marked failed and the fields come back empty if the reply lacks them. The credentials are
// requested for 3600 s, and each call asks for new ones.
TemporaryCredentials MotoPeer::assume_role() const {
  const std::string body = form({{"Action", "AssumeRole"},
                                 {"RoleArn", role_arn_},
                                 {"RoleSessionName", "tessora-test"},
                                 {"DurationSeconds", "3600"},
                                 {"Version", "2011-06-15"}});
  auto reply = signed_request("sts", "POST", "/", body, user_key_, kFormType);
  EXPECT_EQ(reply.status, 200) << reply.body;
  return {xml_field(reply.body, "AccessKeyId"), xml_field(reply.body, "SecretAccessKey"),
          xml_field(reply.body, "SessionToken")};
}

std::string fake_service_moto_mode(const MotoPeer& moto, bool wrong_secret) {
  json::Writer w;
  w.begin_object().key("endpoint").string(moto.endpoint());
  w.key("accessKeyId").string(moto.user_key().access_key_id);
  w.key("secretAccessKey").string(moto.user_key().secret_access_key);
  w.key("roleArn").string(moto.role_arn()).key("bucket").string(moto.bucket());
  // The secret written above is the real one in either case; only this flag asks the service for
  // one that does not match.
  w.key("region").string(MotoPeer::kRegion).key("wrongSecret").boolean(wrong_secret).end_object();
  return w.take();
}

}  // namespace tessora::test
