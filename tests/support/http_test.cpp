#include "support/http.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/test_http_server.hpp"

namespace tessora::support::http {
namespace {

using namespace std::chrono_literals;
using test::RecordedRequest;
using test::ScriptedReply;
using test::TestHttpServer;
using Clock = std::chrono::steady_clock;

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  // Saves before it changes; a nullopt value means unset, not empty. The old value is copied first
  // because the pointer from getenv may no longer be valid once setenv or unsetenv has run.
  // Setting one name twice adds two entries, and the destructor relies on their being in call
  // order.
  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ~EnvGuard() {
    // Runs newest first, so the oldest saved value is written last. If http_proxy was X, was
    // cleared in SetUp and then set by a test, saved_ holds X and then nullopt; going backwards
    // unsets it and then puts X back. Going forwards would leave it unset.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  // An entry without a value stands for a variable that was not set at all.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A TLS server on 127.0.0.1 with a freshly made self-signed certificate, for one handshake attempt.
class SelfSignedTlsServer {
 public:
  // Makes the key, certificate and context first, then the listening socket, then the thread,
  // since the thread uses both ctx_ and fd_. If bind or listen fails, the constructor returns with
  // port_ still 0 and no thread running, so a test has to check port() before it connects.
  SelfSignedTlsServer() {
    key_ = EVP_EC_gen("P-256");
    cert_ = X509_new();
    // The version field counts from zero, so 2 means an X.509 v3 certificate.
    X509_set_version(cert_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert_), 0);
    // Valid from now for 3600 seconds, so the refusal the test expects is not due to an expired
    // date.
    X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
    X509_set_pubkey(cert_, key_);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                               -1, -1, 0);
    // Issuer equal to subject, signed with the matching key, is what makes the certificate
    // self-signed. Signing comes last because the signature covers the fields set above.
    X509_set_issuer_name(cert_, name);
    X509_sign(cert_, key_, EVP_sha256());
    ctx_ = SSL_CTX_new(TLS_server_method());
    // The context takes references of its own to the certificate and the key, so the destructor
    // still has to free all three objects.
    SSL_CTX_use_certificate(ctx_, cert_);
    SSL_CTX_use_PrivateKey(ctx_, key_);

    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // addr carries port 0, which lets the kernel pick a free port; getsockname then reads back
    // which one it was.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 4) != 0) return;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      pollfd p{fd_, POLLIN, 0};
      // Waiting at most 10000 ms for a connection lets the thread end, and with it the join in
      // finish() or in the destructor, even when no client connects.
      if (::poll(&p, 1, 10000) <= 0) return;
      const int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, conn);
      // SSL_accept returns 1 only for a completed handshake, so a client that rejects the
      // certificate leaves this false.
      handshake_ok_ = SSL_accept(ssl) == 1;
      // SSL_set_fd does not hand over ownership of the socket, so conn is closed separately, after
      // the SSL object is gone.
      SSL_free(ssl);
      ::close(conn);
    });
  }
  ~SelfSignedTlsServer() {
    // The join comes first because the thread uses fd_ and ctx_ until it returns. After finish()
    // the thread is no longer joinable and this step is skipped.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // Joins the server thread; true when a handshake completed.
  bool finish() {
    // Joining before the read is what lets a plain bool be passed between the threads; reading it
    // earlier would be a data race.
    if (thread_.joinable()) thread_.join();
    return handshake_ok_;
  }

 private:
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  bool handshake_ok_ = false;
  std::thread thread_;
};

// No test may be steered by the proxy settings of the machine that runs it.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      env_.set(name, std::nullopt);
    }
  }
  // Declared first and so destroyed last: the environment is put back after the client and the
  // server are gone.
  EnvGuard env_;
  TestHttpServer server_;
  Client client_;
};

TEST_F(HttpClientTest, SendsRequestAsGivenAndReturnsWholeReply) {
  ScriptedReply reply = ScriptedReply::with_status(201, "created \xE2\x9C\x93");
  // X-Multi goes out twice in different case, to show that both values survive in arrival order
  // and that names are compared without regard to case.
  reply.headers = {{"ETag", "\"abc\""},
                   {"X-Multi", "one"},
                   {"x-multi", "two"},
                   {"Content-Type", "text/plain; charset=utf-8"}};
  server_.push_reply(reply);

  const std::string body = "{\"a\":1}";
  Request request{.method = "POST",
                  .url = server_.url("/v1/items?x=1&y=%20"),
                  .headers = {{"x-user-id", "u-1"}, {"Accept", "*/*"}, {"Content-Type", "application/json"}},
                  .body = bytes_of(body)};
  // Never verbose: the transfer prints nothing of its own (headers such as tokens would show there).
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  auto response = client_.send(request);
  // Both captures are closed before the first ASSERT, which could leave the test early with the
  // output still redirected.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(response.has_value()) << response.error().display();

  EXPECT_EQ(response->status, 201);
  EXPECT_FALSE(response->is_success() && response->status != 201);
  EXPECT_EQ(response->headers.get("etag"), "\"abc\"");
  EXPECT_EQ(response->headers.get("ETAG"), "\"abc\"");
  EXPECT_EQ(response->headers.get_all("X-MULTI"), (std::vector<std::string_view>{"one", "two"}));
  EXPECT_FALSE(response->headers.contains("x-missing"));
  EXPECT_EQ(response->text(), "created \xE2\x9C\x93");

  const RecordedRequest seen = server_.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/v1/items?x=1&y=%20");
  EXPECT_EQ(seen.body, body);
  EXPECT_EQ(seen.header("x-user-id"), "u-1");
  EXPECT_EQ(seen.header("accept"), "*/*");
  EXPECT_EQ(seen.header("content-type"), "application/json");
  // The caller gave no length: the client added it, and {"a":1} is 7 bytes.
  EXPECT_EQ(seen.header("content-length"), "7");
}

TEST_F(HttpClientTest, EveryMethodSendsOnlyTheBodyItWasGiven) {
  struct Case {
    std::string method;
    std::string body;
    // nullopt means the header must be absent, which differs from "0". Without a body, GET, HEAD
    // and DELETE send no length, while POST and PUT send 0.
    std::optional<std::string> content_length;  // as the server saw it
  };
  const std::vector<Case> cases = {
      {"GET", "", std::nullopt}, {"HEAD", "", std::nullopt},  {"DELETE", "", std::nullopt}, {"POST", "", "0"},
      {"PUT", "", "0"},          {"PUT", "part bytes", "10"}, {"DELETE", "x", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " with body '" + c.body + "'");
    // The server keeps its records across the loop, so the count before the call is the index of
    // this case's request.
    const std::size_t before = server_.request_count();
    // A reply to HEAD carries no body, so none is scripted for it.
    server_.push_reply(ScriptedReply::with_status(200, c.method == "HEAD" ? "" : "r"));
    auto response = client_.send({.method = c.method, .url = server_.url("/m"), .body = bytes_of(c.body)});
    ASSERT_TRUE(response.has_value()) << response.error().display();
    const RecordedRequest seen = server_.requests().at(before);
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.header("content-length"), c.content_length);
    // No form content type is invented for a body, and no 100-continue handshake is asked for.
    EXPECT_FALSE(seen.header("content-type").has_value());
    EXPECT_FALSE(seen.header("expect").has_value());
  }
}

TEST_F(HttpClientTest, PathIsSentAsBuiltWithDotSegments) {
  server_.push_reply(ScriptedReply::with_status(200, "r"));
  // Normalising this path would turn it into /bucket/a/c, which is a different object to a server
  // that takes paths literally.
  auto response = client_.send({.url = server_.url("/bucket/a/./b/../c")});
  ASSERT_TRUE(response.has_value()) << response.error().display();
  EXPECT_EQ(server_.requests().back().target, "/bucket/a/./b/../c");
}

TEST_F(HttpClientTest, LargePutIsSentWithoutExpectAndIntact) {
  std::string big(3 * 1024 * 1024 + 7, '\0');
  // 251 is prime, so the pattern repeats every 251 bytes and does not line up with power-of-two
  // buffers; a lost or swapped block of such a size changes the content.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  auto response = client_.send({.method = "PUT", .url = server_.url("/part"), .body = bytes_of(big)});
  ASSERT_TRUE(response.has_value()) << response.error().display();
  const RecordedRequest seen = server_.requests().at(0);
  EXPECT_FALSE(seen.header("expect").has_value());
  EXPECT_EQ(seen.header("content-length"), std::to_string(big.size()));
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 3 MiB.
  EXPECT_TRUE(seen.body == big);
}

TEST_F(HttpClientTest, InvalidRequestIsRefusedBeforeAnythingIsSent) {
  struct Case {
    const char* what;
    Request request;
  };
  const std::string url = server_.url("/r");
  // CR and LF end a header line, so the first value would otherwise arrive as two headers; the
  // last URL tries the same through the request line. The NUL case passes its length of 7, since a
  // plain literal would end at the NUL.
  const std::vector<Case> cases = {
      {"CR LF in a value", {.url = url, .headers = {{"x-token", "secret\r\nX-Injected: 1"}}}},
      {"LF in a value", {.url = url, .headers = {{"x-token", "secret\nmore"}}}},
      {"NUL in a value", {.url = url, .headers = {{"x-token", std::string("se\0cret", 7)}}}},
      {"control byte in a value", {.url = url, .headers = {{"x-token", "secret\x01"}}}},
      {"DEL in a value", {.url = url, .headers = {{"x-token", "secret\x7F"}}}},
      {"blank in a name", {.url = url, .headers = {{"x token", "v"}}}},
      {"colon in a name", {.url = url, .headers = {{"x:token", "v"}}}},
      {"empty name", {.url = url, .headers = {{"", "v"}}}},
      {"method with a blank", {.method = "GET /x", .url = url}},
      {"empty URL", {.url = ""}},
      {"file URL", {.url = "file:///etc/passwd"}},
      {"ftp URL", {.url = "ftp://127.0.0.1/x"}},
      {"blank in URL", {.url = url + " HTTP/1.1\r\nX: y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto response = client_.send(c.request);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, ErrorKind::InvalidRequest);
    // Bad names, values, methods and URLs share one kind and one prefix, so the kind alone does
    // not tell them apart.
    EXPECT_TRUE(response.error().display().starts_with("builder error: ")) << response.error().display();
    EXPECT_EQ(response.error().display().find("secret"), std::string::npos) << "the value is not echoed";
  }
  EXPECT_EQ(server_.request_count(), 0u);
  // Zero connections, not just zero requests: the checks have to run before the client connects.
  EXPECT_EQ(server_.connection_count(), 0u);

  // Tab, bytes above 127 and an empty value are valid header text.
  auto ok = client_.send({.url = url, .headers = {{"x-a", "one\ttwo"}, {"x-b", "caf\xC3\xA9"}, {"x-c", ""}}});
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  // Index 0 is the accepted request, since the refused ones left no record.
  const RecordedRequest seen = server_.requests().at(0);
  EXPECT_EQ(seen.header("x-a"), "one\ttwo");
  EXPECT_EQ(seen.header("x-b"), "caf\xC3\xA9");
  EXPECT_EQ(seen.header("x-c"), "");
}

TEST_F(HttpClientTest, RequestTimeLimitEndsACallThatGetsNoReply) {
  struct Case {
    const char* what;
    ClientOptions options;
    std::optional<std::chrono::milliseconds> request_limit;
  };
  // In the second case the client's own limit is an hour, so ending within 20 s shows that the
  // request's 300 ms replaced it. The 20 s only leave room for a slow machine; they are not the
  // limit under test.
  const std::vector<Case> cases = {
      {"client limit", {.timeout = 300ms}, std::nullopt},
      {"request limit overrides the client's", {.timeout = 1h}, 300ms},
  };
  server_.set_handler([](const RecordedRequest&) { return ScriptedReply::never_answer(); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Client client(c.options);
    const auto start = Clock::now();
    auto response = client.send({.url = server_.url("/slow?token=secret"), .timeout = c.request_limit});
    ASSERT_FALSE(response.has_value());
    EXPECT_LT(Clock::now() - start, 20s);
    EXPECT_TRUE(response.error().is_timeout());
    EXPECT_FALSE(response.error().in_body());
    // The query is left out of the text: /slow?token=secret is shown as /slow, so a token in a URL
    // does not reach a log by way of the error.
    EXPECT_EQ(response.error().display(),
              "error sending request for url (" + server_.url("/slow") + "): operation timed out");
  }
}

TEST_F(HttpClientTest, FailureWhileReadingTheBodyKeepsTheStatus) {
  ScriptedReply reply = ScriptedReply::with_status(200, std::string(1000, 'x'));
  reply.action = ScriptedReply::Action::HangMidBody;
  server_.push_reply(reply);
  auto response = client_.send({.url = server_.url("/body"), .timeout = 300ms});
  ASSERT_FALSE(response.has_value());
  EXPECT_TRUE(response.error().is_timeout());
  EXPECT_TRUE(response.error().in_body());
  // The head arrived before the stall, so the error still knows the 200. In this phase the text
  // changes to the decoding prefix and no longer names the URL.
  EXPECT_EQ(response.error().status, 200);
  EXPECT_EQ(response.error().display(), "error decoding response body: operation timed out");
}

// A peer that goes silent, before its reply or in the middle of the body, ends the request at the stall
// limit even without an overall limit; a reply that keeps coming is not ended by it.
TEST_F(HttpClientTest, StallLimitEndsASilentPeer) {
  struct Case {
    const char* what;
    ScriptedReply::Action action;
    // Whether the reply head had arrived when the peer went silent.
    bool in_body;
  };
  const std::vector<Case> cases = {
      {"no reply at all", ScriptedReply::Action::Hang, false},
      {"body stops half-way", ScriptedReply::Action::HangMidBody, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedReply reply = ScriptedReply::with_status(200, std::string(1000, 'x'));
    reply.action = c.action;
    server_.push_reply(reply);
    const auto start = Clock::now();
    auto response = client_.send({.url = server_.url("/stall"), .stall_timeout = 1s});
    ASSERT_FALSE(response.has_value());
    EXPECT_LT(Clock::now() - start, 20s);
    EXPECT_TRUE(response.error().is_timeout()) << response.error().display();
    EXPECT_EQ(response.error().in_body(), c.in_body);
  }
  server_.push_reply(ScriptedReply::with_status(200, std::string(300000, 'y')));
  auto whole = client_.send({.url = server_.url("/whole"), .stall_timeout = 1s});
  ASSERT_TRUE(whole.has_value()) << whole.error().display();
  EXPECT_EQ(whole->body.size(), 300000U);
}

TEST_F(HttpClientTest, ReplyBodyBoundKeepsABodyUpToItAndEndsALongerOne) {
  struct Case {
    std::size_t body, bound;
    bool ok;
  };
  // The bound is inclusive: 100 bytes at bound 100 pass and 101 fail. An empty body passes even
  // with bound 0.
  const std::vector<Case> cases = {{0, 0, true}, {100, 100, true}, {101, 100, false}, {300000, 1000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.body) + " bytes, bound " + std::to_string(c.bound));
    server_.push_reply(ScriptedReply::with_status(404, std::string(c.body, 'x')));
    auto response = client_.send({.url = server_.url("/big"), .max_body = c.bound});
    if (c.ok) {
      ASSERT_TRUE(response.has_value()) << response.error().display();
      EXPECT_EQ(response->body.size(), c.body);
    } else {
      ASSERT_FALSE(response.has_value());
      // Too long a body counts as a Transport error and keeps the 404 that came with the head, so
      // a caller can still act on the status.
      EXPECT_EQ(response.error().kind, ErrorKind::Transport);
      EXPECT_EQ(response.error().status, 404);
      EXPECT_EQ(response.error().display(),
                "error decoding response body: reply body larger than " + std::to_string(c.bound) + " bytes");
    }
  }
}

TEST_F(HttpClientTest, BodySinkReceivesTheBodyInPiecesAndCanEndTheTransfer) {
  std::string body(500000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 % 251);
  server_.push_reply(ScriptedReply::with_status(200, body));
  std::string got;
  std::size_t calls = 0;
  std::optional<std::string> length;
  Request request{.url = server_.url("/file")};
  // Returning true asks for more and false ends the transfer. The bytes are copied into got at
  // once, because a span does not own what it points to.
  request.body_sink = [&](const Response& head, std::span<const std::uint8_t> chunk) {
    ++calls;
    if (auto v = head.headers.get("Content-Length")) length = std::string(*v);
    got.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return true;
  };
  auto response = client_.send(request);
  ASSERT_TRUE(response.has_value()) << response.error().display();
  EXPECT_TRUE(response->body.empty()) << "the sink took the body";
  EXPECT_EQ(got, body);
  // More than one call shows that the 500000 bytes were passed on as they came, not collected and
  // handed over once.
  EXPECT_GT(calls, 1U);
  EXPECT_EQ(length, std::to_string(body.size())) << "headers are known when the body arrives";

  // A refusing sink ends the transfer; the bound still counts what the sink received.
  server_.push_reply(ScriptedReply::with_status(200, body));
  request.body_sink = [](const Response&, std::span<const std::uint8_t>) { return false; };
  auto refused = client_.send(request);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::Transport);
  // A refusal has the same kind as a body over the bound; the text is what tells the two apart.
  EXPECT_EQ(refused.error().display(), "error decoding response body: reply body refused by the receiver");
  server_.push_reply(ScriptedReply::with_status(200, body));
  request.body_sink = [](const Response&, std::span<const std::uint8_t>) { return true; };
  // This sink accepts everything, so the bound is what ends the transfer, although the body goes
  // to the sink and not into the response.
  request.max_body = 1000;
  auto bounded = client_.send(request);
  ASSERT_FALSE(bounded.has_value());
  EXPECT_EQ(bounded.error().display(), "error decoding response body: reply body larger than 1000 bytes");
}

TEST_F(HttpClientTest, ConnectTimeLimitEndsAStalledHandshake) {
  test::UnansweredPort stalled;
  // The overall limit of an hour cannot end the call within 20 s, so connect_timeout must have
  // done it.
  Client client({.timeout = 1h, .connect_timeout = 300ms});
  const auto start = Clock::now();
  auto response = client.send({.url = "http://127.0.0.1:" + std::to_string(stalled.port()) + "/"});
  ASSERT_FALSE(response.has_value());
  EXPECT_LT(Clock::now() - start, 20s);
  EXPECT_TRUE(response.error().is_timeout()) << response.error().display();
}

TEST_F(HttpClientTest, TransportFailuresAreToldApart) {
  // A port without a listener fails while connecting (Connect); a connection that is closed after
  // the request came in fails later (Transport). The difference tells a caller whether the request
  // may have reached the server.
  const std::string refused =
      "http://127.0.0.1:" + std::to_string(test::unused_loopback_port()) + "/x?sig=secret";
  auto response = client_.send({.url = refused});
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, ErrorKind::Connect);
  EXPECT_TRUE(response.error().display().starts_with("error sending request for url (http://127.0.0.1:"));
  EXPECT_EQ(response.error().display().find("secret"), std::string::npos) << response.error().display();

  server_.push_reply(ScriptedReply::close_without_reply());
  response = client_.send({.url = server_.url("/closed")});
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, ErrorKind::Transport) << response.error().display();
  EXPECT_FALSE(response.error().in_body());
}

TEST_F(HttpClientTest, RefusesAServerCertificateItCannotVerify) {
  SelfSignedTlsServer tls;
  // Port 0 means the server could not bind or listen. Without this check a plain failure to
  // connect would pass for a refused certificate, as both give Connect.
  ASSERT_NE(tls.port(), 0);
  auto response =
      client_.send({.url = "https://127.0.0.1:" + std::to_string(tls.port()) + "/", .timeout = 10s});
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, ErrorKind::Connect) << response.error().display();
  // Checks the server's side as well: a client that completed the handshake and complained
  // afterwards would return an error too, but would fail here.
  EXPECT_FALSE(tls.finish()) << "the handshake must not complete";
}

TEST_F(HttpClientTest, StopTokenCancelsAHungCallPromptly) {
  server_.set_handler([](const RecordedRequest&) { return ScriptedReply::never_answer(); });
  std::stop_source stop;
  // stop is declared before pending and so outlives the thread that reads it: a future from
  // std::async waits for its thread when it is destroyed.
  auto pending = std::async(std::launch::async,
                            [&] { return client_.send({.url = server_.url("/hang")}, stop.get_token()); });
  // Stopping once the server has the request makes this a cancel in mid-call. An earlier stop
  // would fall under the case further down, where nothing is sent.
  ASSERT_TRUE(server_.wait_for_requests(1, 10s));
  const auto stopped_at = Clock::now();
  stop.request_stop();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_LT(Clock::now() - stopped_at, 5s);
  auto response = pending.get();
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, ErrorKind::Cancelled);
  EXPECT_EQ(response.error().display(), "request cancelled");

  // A token stopped beforehand sends nothing.
  auto early = client_.send({.url = server_.url("/never")}, stop.get_token());
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().kind, ErrorKind::Cancelled);
  // The count is still the one request of the hung call.
  EXPECT_EQ(server_.request_count(), 1u);
}

// A loopback peer that takes connections (the kernel completes them) and never reads a byte, so a large body
// fills the socket buffers and stalls.
class NonReadingPeer {
 public:
  NonReadingPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The backlog of 4 leaves room for the connections of both calls in the test, as none is ever
    // accepted.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 4) != 0) return;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~NonReadingPeer() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  NonReadingPeer(const NonReadingPeer&) = delete;
  NonReadingPeer& operator=(const NonReadingPeer&) = delete;
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/part"; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST_F(HttpClientTest, LargeBodyToAPeerThatStoppedReadingEndsByStopOrTimeLimit) {
  NonReadingPeer peer;
  const std::string big(64 * 1024 * 1024, 'x');  // more than both socket buffers hold
  {
    std::stop_source stop;
    auto pending = std::async(std::launch::async, [&] {
      return client_.send({.method = "PUT", .url = peer.url(), .body = bytes_of(big)}, stop.get_token());
    });
    // Still pending after 300 ms, the upload is stuck while sending, so the stop below has to
    // interrupt a blocked write and not a wait for the reply.
    ASSERT_EQ(pending.wait_for(300ms), std::future_status::timeout) << "the body cannot have been taken";
    const auto stopped_at = Clock::now();
    stop.request_stop();
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    EXPECT_LT(Clock::now() - stopped_at, 5s);
    auto response = pending.get();
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, ErrorKind::Cancelled);
  }
  // The same stall without a stop token: the request's own limit has to end it, and it is reported
  // as Timeout where the stop gave Cancelled.
  auto timed = client_.send({.method = "PUT", .url = peer.url(), .body = bytes_of(big), .timeout = 500ms});
  ASSERT_FALSE(timed.has_value());
  EXPECT_EQ(timed.error().kind, ErrorKind::Timeout);
}

TEST_F(HttpClientTest, LoopbackCallsIgnoreProxySettingsOtherHostsKeepThem) {
  TestHttpServer proxy;
  proxy.set_handler([](const RecordedRequest&) { return ScriptedReply::with_status(200, "via proxy"); });
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  // client_ was built before these are set, so the test also requires that proxy settings take
  // effect at call time and are not fixed when the client is made.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy"}) env_.set(name, proxy_url);

  // The numeric address and the name localhost both have to count as loopback.
  for (const std::string& url :
       {server_.url("/direct"), "http://localhost:" + std::to_string(server_.port()) + "/direct"}) {
    SCOPED_TRACE(url);
    auto response = client_.send({.url = url});
    ASSERT_TRUE(response.has_value()) << response.error().display();
  }
  EXPECT_EQ(server_.request_count(), 2u);
  EXPECT_EQ(proxy.request_count(), 0u);

  // Another host still goes through the proxy ...
  auto proxied = client_.send({.url = "http://upstream.invalid/p"});
  ASSERT_TRUE(proxied.has_value()) << proxied.error().display();
  EXPECT_EQ(proxied->text(), "via proxy");
  ASSERT_EQ(proxy.request_count(), 1u);
  // A proxy is sent the absolute URL as its target, where a server contacted directly gets just
  // the path and query.
  EXPECT_EQ(proxy.requests().at(0).target, "http://upstream.invalid/p");

  // ... unless the environment's own no-proxy list names it.
  env_.set("no_proxy", "upstream.invalid");
  auto direct = client_.send({.url = "http://upstream.invalid/p", .timeout = 10s});
  EXPECT_FALSE(direct.has_value());
  EXPECT_EQ(proxy.request_count(), 1u);
}

TEST_F(HttpClientTest, OneClientAndItsCopiesReuseOneConnection) {
  ASSERT_TRUE(client_.send({.url = server_.url("/1")}).has_value());
  // A PUT with a body sits in the middle because an upload, too, must leave the connection fit for
  // reuse.
  ASSERT_TRUE(client_.send({.method = "PUT", .url = server_.url("/2"), .body = bytes_of("abc")}).has_value());
  const Client copy = client_;
  ASSERT_TRUE(copy.send({.url = server_.url("/3")}).has_value());
  EXPECT_EQ(server_.connection_count(), 1u);

  const Client other;
  ASSERT_TRUE(other.send({.url = server_.url("/4")}).has_value());
  EXPECT_EQ(server_.connection_count(), 2u) << "a new client has a pool of its own";
  // Connections are numbered from 1, so /1 to /3 carry 1 and /4, sent by the separate client,
  // carries 2.
  for (const RecordedRequest& r : server_.requests()) EXPECT_EQ(r.connection, r.target == "/4" ? 2u : 1u);
}

TEST(HttpClientConcurrencyTest, ParallelCallsShareOneClient) {
  // Echoing the target gives each call a body of its own to expect, so a reply that reaches the
  // wrong thread is counted as a failure.
  TestHttpServer server([](const RecordedRequest& r) { return ScriptedReply::with_status(200, r.target); });
  const Client client;
  constexpr int kThreads = 6;
  constexpr int kCalls = 8;
  std::vector<std::jthread> threads;
  // One slot per thread, so the increments need no lock.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto response = client.send({.url = server.url(path)});
        if (!response || response->text() != path) ++failures[t];
      }
    });
  }
  // Destroying a jthread joins it, so the counts below are final. It has to happen here: failures
  // is declared after threads and would otherwise be destroyed while they could still write to it.
  threads.clear();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  EXPECT_EQ(server.request_count(), static_cast<std::size_t>(kThreads * kCalls));
  // Each thread has one call open at a time, so 48 calls need no more than 6 connections when
  // finished ones are reused.
  EXPECT_LE(server.connection_count(), static_cast<std::size_t>(kThreads));
}

TEST(HttpResponseTextTest, DecodesByTheContentTypeCharset) {
  struct Case {
    const char* what;
    std::optional<std::string> content_type;
    std::string body;
    std::string text;
  };
  // A byte-order mark beats the charset label, and a missing or unknown label falls back to UTF-8.
  // Invalid input becomes U+FFFD: the cut-off sequence E6 96 gives one, while ED A0 80 gives
  // three, because ED cannot be followed by A0. Literals are split after \xFF since the following
  // b would be read as another hex digit, and those with NUL bytes pass their length.
  const std::vector<Case> cases = {
      {"no content type: UTF-8", std::nullopt, "h\xC3\xA9llo", "h\xC3\xA9llo"},
      {"no charset: UTF-8", "application/json", "\xE6\x96\x87", "\xE6\x96\x87"},
      {"quoted label, any case", "text/plain; Charset=\"UTF-8\"", "\xC3\xA9", "\xC3\xA9"},
      {"latin-1", "text/plain; charset=ISO-8859-1", "caf\xE9", "caf\xC3\xA9"},
      {"windows-1252 euro sign", "text/plain;charset=windows-1252", "\x80", "\xE2\x82\xAC"},
      {"utf-16be", "text/plain; charset=utf-16be", std::string("\x00h\x00i", 4), "hi"},
      {"koi8-r through iconv", "text/plain; charset=koi8-r", "\xC1", "\xD0\xB0"},
      {"unknown label: UTF-8", "text/plain; charset=no-such-charset", "\xC3\xA9", "\xC3\xA9"},
      {"invalid UTF-8 replaced", std::nullopt,
       "a\xFF"
       "b\xE6\x96",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {"surrogate bytes replaced", std::nullopt, "\xED\xA0\x80!", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD!"},
      {"UTF-8 byte-order mark dropped", "text/plain; charset=iso-8859-1", "\xEF\xBB\xBFok", "ok"},
      {"UTF-16LE byte-order mark wins", std::nullopt, std::string("\xFF\xFEo\x00k\x00", 6), "ok"},
      {"empty body", "text/plain", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Response response;
    // Without a value the header is left out altogether, which is the case of a server that names
    // no type.
    if (c.content_type) response.headers.add("Content-Type", *c.content_type);
    response.body.assign(c.body.begin(), c.body.end());
    EXPECT_EQ(response.text(), c.text);
  }
}

TEST(HttpStatusTextTest, StatusesShowCodeAndReasonPhrase) {
  // An unlisted code keeps its number and gets a placeholder phrase, even when it lies in the
  // success range as 299 does.
  const std::vector<std::pair<int, std::string>> cases = {
      {200, "200 OK"},
      {204, "204 No Content"},
      {401, "401 Unauthorized"},
      {403, "403 Forbidden"},
      {404, "404 Not Found"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {299, "299 <unknown status code>"},
      {999, "999 <unknown status code>"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(status_text(status), text);
  EXPECT_EQ(reason_phrase(418), "I'm a teapot");
  EXPECT_EQ(reason_phrase(600), "<unknown status code>");
}

TEST(HttpPercentEncodeTest, KeepsOnlyUnreservedBytes) {
  EXPECT_EQ(percent_encode(""), "");
  // A space becomes %20 and not a plus sign, and a literal plus is escaped as well, so the two
  // cannot be confused.
  EXPECT_EQ(percent_encode("a b+c/d%"), "a%20b%2Bc%2Fd%25");
  EXPECT_EQ(percent_encode("\xE6\x96\x87"), "%E6%96%87");
  EXPECT_EQ(percent_encode("A-z0_9.~"), "A-z0_9.~");
  // The second argument keeps slashes, so a whole path can be encoded without losing its
  // separators or its empty segment.
  EXPECT_EQ(percent_encode("/a b//c/", true), "/a%20b//c/");
}

TEST(HttpPercentDecodeTest, UndoesTheEncodingAndRefusesABrokenEscape) {
  EXPECT_EQ(percent_decode(percent_encode("a b+c/d%\xE6\x96\x87")), "a b+c/d%\xE6\x96\x87");
  // A plus sign stays a plus sign, to match the encoder, and lower-case hex digits are accepted.
  EXPECT_EQ(percent_decode("a+b%2f"), "a+b/");
  // An escape cut short at the end, or with a non-hex character in either place, fails the whole
  // decode instead of being passed through.
  for (const char* broken : {"%", "%4", "a%4", "%G1", "%1g"})
    EXPECT_EQ(percent_decode(broken), std::nullopt) << broken;
}

}  // namespace
}  // namespace tessora::support::http
