/*
 * Checks the shell's HTTP fetch and abort operations, mostly against a fake service run as a Node
 * peer. A test scripts the next answers with fault rules, calls the operation through the table,
 * then compares both the reply and the service's own log of what arrived. Any HTTP status is a
 * successful reply with status 200 around it; a fetch that gets no reply is a 400 with a `kind`,
 * and bad arguments are a 400 with a plain text. The service is shared by the fixture's tests, so
 * its state is reset before each of them.
 */
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "common/free_port.hpp"
#include "common/node_peer.hpp"
#include "ops_call.hpp"
#include "shell/ops/http_operations.hpp"

namespace tessora::shell::ops {
namespace {

using test::call;

// Sends timeoutMs 0, which selects the default limit rather than none, so tests that need a short
// limit write their own arguments or set a different default.
std::string fetch_args(const std::string& url, const std::string& method = "GET",
                       const std::string& extra = "") {
  return "{\"url\":" + json::quote(url) + ",\"method\":" + json::quote(method) +
         ",\"headers\":{},\"body\":null,\"timeoutMs\":0" + extra + "}";
}

// The member `key` of a JSON object text, as compact JSON ("" when absent).
std::string member(const std::string& object, std::string_view key) {
  // Texts keep their JSON quotes, so a number compares with "200" but a text with "\"OK\"". A text
  // that is not JSON also gives "", which makes a comparison with an expected member fail instead
  // of crashing.
  auto value = json::parse(object);
  if (!value) return "";
  const json::Value* found = value->find(key);
  return found == nullptr ? "" : found->dump();
}

// Holds one table that allows two bases on the same service, /velkor-user and /auth. Other paths
// of that host, such as its control routes, are therefore reachable but not allowed, which is what
// the URL tests need.
class HttpOperationsTest : public ::testing::Test {
 protected:
  // One peer process serves the whole suite; the tests stay independent because SetUp resets it.
  static void SetUpTestSuite() {
    service_ = std::make_unique<tessora::test::NodePeer>(
        tessora::test::source_path("tests/peers/fake-service/server.js"));
  }
  // Releases the peer when the suite ends instead of leaving it to static destruction at program
  // exit.
  static void TearDownTestSuite() { service_.reset(); }

  // The reset comes first so that the log holds only the current test's requests; several tests
  // compare it exactly.
  void SetUp() override {
    service_->post_control("/__control/reset", "{}");
    api_ = service_->url("/velkor-user");
    web_ = service_->url("/auth");
    ASSERT_TRUE(add_http_operations(table_, HttpOptions{{api_, web_}}));
  }

  // A rule is a JSON object that names a path and how to answer it: status, headers and body, a
  // delay, or a dropped connection. Tests that send more than one request to the same rule set
  // "times" to -1.
  void fault(const std::string& rule) { service_->post_control("/__control/faults", rule); }
  // Paths the service received (control calls are not logged).
  std::vector<std::string> received() const {
    std::vector<std::string> paths;
    auto log = json::parse(service_->get_control("/__control/log"));
    if (log) {
      for (const json::Value& entry : log->items()) paths.push_back(entry.find("path")->as_string());
    }
    return paths;
  }

  static std::unique_ptr<tessora::test::NodePeer> service_;
  std::string api_;
  std::string web_;
  bridge::OperationTable table_;
};

// GoogleTest's suite hooks are static, so the peer they share must be static too and needs this
// definition outside the class.
std::unique_ptr<tessora::test::NodePeer> HttpOperationsTest::service_;

TEST_F(HttpOperationsTest, AnswersAnyStatusWithItsBodyAndHeaders) {
  fault(
      R"({"path":"/velkor-user/ping","status":200,"headers":{"X-Tessora-Test":"One","Set-Cookie":["a=1","b=2"]},"body":{"code":"0","result":"pong"}})");
  auto reply = call(table_, "shell.http.fetch", fetch_args(api_ + "/ping?x=1"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(member(reply.body, "status"), "200");
  EXPECT_EQ(member(reply.body, "statusText"), "\"OK\"");
  // The body comes back as a text, not as nested JSON, so the expected value is the quoted form of
  // the JSON text.
  EXPECT_EQ(member(reply.body, "body"), json::quote(R"({"code":"0","result":"pong"})"));
  const std::string headers = member(reply.body, "headers");
  // Header names arrive in lower case, and the two Set-Cookie lines are joined with ", ". The
  // lookup of "Content-Type" below must find nothing, since member compares names exactly.
  EXPECT_EQ(member(headers, "x-tessora-test"), "\"One\"");
  EXPECT_EQ(member(headers, "set-cookie"), "\"a=1, b=2\"");
  EXPECT_EQ(member(headers, "content-type"), "\"application/json\"");
  EXPECT_EQ(member(headers, "Content-Type"), "");

  // 404 and 500 are replies, not failures.
  reply = call(table_, "shell.http.fetch", fetch_args(api_ + "/nothing-here"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(member(reply.body, "status"), "404");
  EXPECT_EQ(member(reply.body, "statusText"), "\"Not Found\"");
  EXPECT_EQ(member(reply.body, "body"), json::quote(R"({"message":"no such route"})"));
  fault(R"({"path":"/velkor-user/boom","status":503,"body":"down"})");
  reply = call(table_, "shell.http.fetch", fetch_args(api_ + "/boom"));
  EXPECT_EQ(member(reply.body, "status"), "503");
  EXPECT_EQ(member(reply.body, "body"), "\"down\"");
}

TEST_F(HttpOperationsTest, SendsMethodHeadersAndBody) {
  const std::string args =
      R"({"url":)" + json::quote(web_ + "/code") +
      R"(,"method":"POST","headers":{"Content-Type":"application/json","x-token":"secret-token"},)"
      R"("body":"{\"code\":\"nope\"}","timeoutMs":5000})";
  const auto reply = call(table_, "shell.http.fetch", args);
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The 400 here is the service's own answer to the code and sits inside a reply of status 200;
  // the operation itself succeeded.
  EXPECT_EQ(member(reply.body, "status"), "400");
  EXPECT_EQ(member(reply.body, "body"), json::quote(R"({"message":"invalid code"})"));
  auto log = json::parse(service_->get_control("/__control/log"));
  ASSERT_TRUE(log);
  ASSERT_EQ(log->items().size(), 1u);
  const json::Value& entry = log->items()[0];
  EXPECT_EQ(entry.find("method")->as_string(), "POST");
  // The service logs this JSON body as an object, so the dump has no escaped quotes. It shows that
  // the escaped text in the arguments was sent as the plain JSON.
  EXPECT_EQ(entry.find("body")->dump(), R"({"code":"nope"})");
  EXPECT_EQ(entry.find("headers")->find("x-token")->as_string(), "secret-token");
  EXPECT_EQ(entry.find("headers")->find("content-type")->as_string(), "application/json");
}

TEST_F(HttpOperationsTest, RedirectIsAnsweredNotFollowed) {
  fault(
      R"({"path":"/velkor-user/moved","status":302,"headers":{"Location":"/velkor-user/target"},"body":"moved"})");
  const auto reply = call(table_, "shell.http.fetch", fetch_args(api_ + "/moved"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(member(reply.body, "status"), "302");
  EXPECT_EQ(member(member(reply.body, "headers"), "location"), "\"/velkor-user/target\"");
  // The log is the real proof: a client that followed the Location would have added
  // /velkor-user/target as a second entry.
  EXPECT_EQ(received(), std::vector<std::string>{"/velkor-user/moved"});
}

TEST_F(HttpOperationsTest, FailuresWithoutAReply) {
  // Time limit passed.
  fault(R"({"path":"/velkor-user/slow","delayMs":3000,"status":200})");
  auto reply = call(table_, "shell.http.fetch",
                    R"({"url":)" + json::quote(api_ + "/slow") +
                        R"(,"method":"GET","headers":{},"body":null,"timeoutMs":200})");
  // The service waits 3000 ms against a limit of 200 ms, so the limit ends the fetch long before
  // an answer could come.
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(member(reply.body, "kind"), "\"timeout\"") << reply.body;

  // timeoutMs 0: the default limit (60 s), a slow reply still arrives.
  fault(R"({"path":"/velkor-user/slowish","delayMs":400,"status":200,"body":"late"})");
  reply = call(table_, "shell.http.fetch", fetch_args(api_ + "/slowish"));
  EXPECT_EQ(member(reply.body, "body"), "\"late\"") << reply.body;

  // Connection dropped without an answer.
  // "times" -1: libcurl sends again once when a reused connection closes without a reply.
  fault(R"({"path":"/velkor-user/drop","drop":true,"times":-1})");
  reply = call(table_, "shell.http.fetch", fetch_args(api_ + "/drop"));
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(member(reply.body, "kind"), "\"network\"") << reply.body;

  // Nothing listening.
  const std::string closed = "http://127.0.0.1:" + std::to_string(tessora::test::free_port());
  // Needs its own table: with the fixture's bases this port would be refused as forbidden and no
  // connection would be tried.
  bridge::OperationTable table;
  ASSERT_TRUE(add_http_operations(table, HttpOptions{{closed}}));
  reply = call(table, "shell.http.fetch", fetch_args(closed + "/x?token=hidden"));
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(member(reply.body, "kind"), "\"network\"") << reply.body;
  // The failure text must not carry the query, because a query can hold a token and failure texts
  // tend to end up in logs.
  EXPECT_EQ(reply.body.find("hidden"), std::string::npos) << reply.body;

  // A reply body over the bound.
  bridge::OperationTable small;
  // The second option bounds the reply body at 100 bytes, and the rule below answers 1000. The
  // result is a failure, not a shortened body.
  ASSERT_TRUE(add_http_operations(small, HttpOptions{{api_}, 100}));
  fault(R"({"path":"/velkor-user/big","status":200,"body":")" + std::string(1000, 'x') + R"("})");
  reply = call(small, "shell.http.fetch", fetch_args(api_ + "/big"));
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(member(reply.body, "kind"), "\"network\"") << reply.body;
  EXPECT_NE(reply.body.find("larger than 100 bytes"), std::string::npos) << reply.body;
}

TEST_F(HttpOperationsTest, OnlyUrlsUnderTheAllowedBasesAreSent) {
  const std::string host = "http://127.0.0.1:" + std::to_string(service_->port());
  const std::string other_port = "http://127.0.0.1:" + std::to_string(service_->port() + 1);
  // Each URL differs from an allowed base in one way: a longer last segment, dot segments in plain
  // or %2e form, backslashes, another scheme, port or host, or no absolute URL at all. "localhost"
  // is refused because hosts are compared as text, not resolved. In the "@" case the part before
  // it is user information, so the real host is 127.0.0.2. The length 21 keeps the text after the
  // NUL.
  const std::vector<std::string> refused = {
      host + "/velkor-userx",
      host + "/velkor-user-evil/x",
      host + "/",
      host + "/__control/log",
      host + "/velkor-user/../__control/log",
      host + "/velkor-user/%2e%2e/__control/log",
      host + "/velkor-user/%2E./__control/log",
      host + "/velkor-user/.%2e/__control/log",
      host + "/velkor-user/./x",
      host + "/velkor-user\\..\\__control\\log",
      host + "/auth/../velkor-material/x",
      host + "/authx",
      "https://127.0.0.1:" + std::to_string(service_->port()) + "/velkor-user/x",
      other_port + "/velkor-user/x",
      "http://localhost:" + std::to_string(service_->port()) + "/velkor-user/x",
      "http://127.0.0.1:" + std::to_string(service_->port()) + "@127.0.0.2/velkor-user/x",
      "http://127.0.0.1.nip.example:" + std::to_string(service_->port()) + "/velkor-user/x",
      "ftp://127.0.0.1:" + std::to_string(service_->port()) + "/velkor-user/x",
      "file:///etc/passwd",
      "127.0.0.1:" + std::to_string(service_->port()) + "/velkor-user/x",
      host + "/velkor-user/x" + std::string("\0/../../__control/log", 21),
      "/velkor-user/x",
      "velkor-user/x",
      "",
  };
  for (const std::string& url : refused) {
    SCOPED_TRACE(url);
    const auto reply = call(table_, "shell.http.fetch", fetch_args(url));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(member(reply.body, "kind"), "\"forbidden\"") << reply.body;
  }
  // Refusal has to come before sending. Control paths are not logged, so for those URLs the
  // "forbidden" kind above is the evidence.
  EXPECT_EQ(received(), std::vector<std::string>{});

  // The base itself counts as under the base, with or without a slash, and the scheme is compared
  // without regard to case.
  const std::vector<std::string> allowed = {
      api_,
      api_ + "/",
      api_ + "/org/members/7?x=1",
      api_ + "/a#frag",
      web_ + "/code",
      "HTTP://127.0.0.1:" + std::to_string(service_->port()) + "/velkor-user/upper-scheme",
  };
  for (const std::string& url : allowed) {
    SCOPED_TRACE(url);
    const auto reply = call(table_, "shell.http.fetch", fetch_args(url));
    // Only says that the request was let through and answered; the service's own status is not
    // looked at here. The count of logged requests below confirms that each one arrived.
    EXPECT_EQ(reply.status, 200) << reply.body;
  }
  EXPECT_EQ(received().size(), allowed.size());
}

TEST_F(HttpOperationsTest, EncodedSeparatorsAreJudgedDecoded) {
  const std::string host = "http://127.0.0.1:" + std::to_string(service_->port());
  // %2f is "/" and %5c is "\". The first path decodes to /velkor-user/a/../../__control/log, which
  // resolves to /__control/log, outside the base. The last one resolves to /auth, an allowed base
  // in itself, and is still refused because it climbs out of the one it started in.
  for (const std::string& url : {
           host + "/velkor-user/a%2f..%2f..%2f__control%2flog",
           host + "/velkor-user/a%2F..%2F..%2F__control/log",
           host + "/velkor-user/%2e%2e%2f__control/log",
           host + "/velkor-user/a%5c..%5c..%5c__control%5clog",
           host + "/velkor-user%2f..%2f__control/log",
           host + "/velkor-user/x%2F%2E%2E%2F%2E%2E%2Fauth",
       }) {
    SCOPED_TRACE(url);
    const auto reply = call(table_, "shell.http.fetch", fetch_args(url));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(member(reply.body, "kind"), "\"forbidden\"") << reply.body;
  }
  EXPECT_EQ(received(), std::vector<std::string>{});
  // Other encoded bytes and a decoded name that stays below the base are fine.
  for (const std::string& url : {api_ + "/a%20b", api_ + "/a%2fb"}) {
    // "a%2fb" decodes to a/b, which is still below the base, so an encoded separator alone is no
    // reason to refuse.
    const auto reply = call(table_, "shell.http.fetch", fetch_args(url));
    EXPECT_EQ(reply.status, 200) << url << " " << reply.body;
  }
}

TEST_F(HttpOperationsTest, ThePageCannotFrameTheRequest) {
  // Headers a browser's fetch forbids are dropped: what arrives is one request framed by the client.
  const std::string smuggled = "GET /velkor-user/echo?SMUGGLED HTTP/1.1\r\nHost: evil.example\r\n\r\n";
  struct Case {
    std::string name, value;
  };
  // "content-LENGTH" shows that names match in any case. The values for length and encoding
  // contradict the body that is sent, so a header that slipped through would change where the
  // service sees the request end.
  const std::vector<Case> dropped = {
      {"Content-Length", "0"},
      {"Transfer-Encoding", "chunked"},
      {"Host", "evil.example"},
      {"Connection", "close"},
      {"Keep-Alive", "timeout=5"},
      {"Upgrade", "websocket"},
      {"TE", "trailers"},
      {"Trailer", "x-a"},
      {"Expect", "100-continue"},
      {"Proxy-Authorization", "Basic eA=="},
      {"Sec-Fetch-Site", "none"},
      {"Cookie2", "a=1"},
      {"Via", "1.1 evil"},
      {"content-LENGTH", "1"},
      {"X-HTTP-Method-Override", "DELETE"},
  };
  for (const Case& c : dropped) {
    SCOPED_TRACE(c.name);
    // Without a reset for each case the log would keep growing and the check for exactly one entry
    // would fail.
    service_->post_control("/__control/reset", "{}");
    // The body is itself a complete HTTP request. If the page's "Content-Length: 0" were sent, the
    // service would take the body for a second request on the same connection. The x-kept header
    // shows that only the forbidden name is dropped, not all headers.
    const std::string args = R"({"url":)" + json::quote(api_ + "/echo") + R"(,"method":"POST","headers":{)" +
                             json::quote(c.name) + ":" + json::quote(c.value) +
                             R"(,"x-kept":"yes"},"body":)" + json::quote(smuggled) + R"(,"timeoutMs":5000})";
    const auto reply = call(table_, "shell.http.fetch", args);
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto log = json::parse(service_->get_control("/__control/log"));
    ASSERT_TRUE(log);
    ASSERT_EQ(log->items().size(), 1u) << log->dump();
    const json::Value& entry = log->items()[0];
    EXPECT_EQ(entry.find("path")->as_string(), "/velkor-user/echo");
    EXPECT_EQ(entry.find("body")->dump(), json::quote(smuggled));
    const json::Value* headers = entry.find("headers");
    EXPECT_EQ(headers->find("x-kept")->as_string(), "yes");
    // Host and Content-Length must be present, but with the client's own values: the address
    // connected to and the true size of the body.
    EXPECT_EQ(headers->find("host")->as_string(), "127.0.0.1:" + std::to_string(service_->port()));
    EXPECT_EQ(headers->find("content-length")->as_string(), std::to_string(smuggled.size()));
    for (const char* name :
         {"transfer-encoding", "upgrade", "te", "trailer", "expect", "keep-alive", "proxy-authorization",
          "sec-fetch-site", "cookie2", "via", "x-http-method-override"}) {
      EXPECT_EQ(headers->find(name), nullptr) << name;
    }
  }

  // CR, LF and NUL anywhere in a name or value are refused, forbidden name or not, and nothing is sent.
  service_->post_control("/__control/reset", "{}");
  // Here `name` holds the whole headers object as JSON and `value` the end of the failure text. In
  // the raw strings \r\n is a JSON escape; in the expected texts it is the real characters, which
  // json::quote escapes again. The length 25 keeps the NUL: 20 bytes of text up to the space, then
  // the 5 bytes of the quoted name.
  const std::vector<Case> refused = {
      {R"({"x-a":"one\r\nHost: evil"})", "invalid value of header \"x-a\""},
      {R"({"x-a":"one\rtwo"})", "invalid value of header \"x-a\""},
      {R"({"x-a":"one\u0000two"})", "invalid value of header \"x-a\""},
      {R"({"Content-Length":"0\r\n\r\nGET /x HTTP/1.1"})", "invalid value of header \"Content-Length\""},
      {R"({"x-a\r\nHost":"v"})", "invalid header name \"x-a\r\nHost\""},
      {R"({"x\nb":"v"})", "invalid header name \"x\nb\""},
      {R"({"x\u0000b":"v"})", std::string("invalid header name \"x\0b\"", 25)},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const std::string args = R"({"url":)" + json::quote(api_ + "/echo") + R"(,"method":"GET","headers":)" +
                             c.name + R"(,"body":null,"timeoutMs":5000})";
    const auto reply = call(table_, "shell.http.fetch", args);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, json::quote("builder error: " + c.value));
  }
  // The lower-case "track" shows that the method check ignores case, while the failure repeats the
  // method as it was given.
  for (const char* method : {"CONNECT", "TRACE", "track"}) {
    const auto reply = call(table_, "shell.http.fetch", fetch_args(api_ + "/echo", method));
    EXPECT_EQ(reply.status, 400) << method;
    EXPECT_EQ(reply.body, json::quote(std::string("Invalid argument method: ") + method + " is not allowed"));
  }
  EXPECT_EQ(received(), std::vector<std::string>{});
}

TEST_F(HttpOperationsTest, AFetchWithoutALimitGetsTheDefaultOne) {
  bridge::OperationTable table;
  HttpOptions options{{api_}};
  // Short enough to test, since the usual default would make each of the fetches below wait a
  // minute.
  options.default_timeout = std::chrono::milliseconds(300);
  ASSERT_TRUE(add_http_operations(table, std::move(options)));
  fault(R"({"path":"/velkor-user/hang","delayMs":20000,"status":200,"times":-1})");
  // Covers three ways to give no limit: timeoutMs absent, null, and 0 through fetch_args. The
  // loops send four requests in all, which is why the rule has "times" -1.
  for (const std::string extra : {"", R"(,"timeoutMs":null)"}) {
    const std::string args = R"({"url":)" + json::quote(api_ + "/hang") + R"(,"method":"GET")" + extra + "}";
    for (const std::string& a : {args, fetch_args(api_ + "/hang")}) {
      const auto reply = call(table, "shell.http.fetch", a);
      EXPECT_EQ(reply.status, 400) << a;
      EXPECT_EQ(member(reply.body, "kind"), "\"timeout\"") << reply.body;
    }
  }
  // A limit the page gives still wins over the default.
  fault(R"({"path":"/velkor-user/slowish2","delayMs":600,"status":200,"body":"late"})");
  // The 600 ms delay lies between the default of 300 ms and the page's 10000 ms, so the body can
  // arrive only if the page's limit replaces the default.
  const auto reply =
      call(table, "shell.http.fetch",
           R"({"url":)" + json::quote(api_ + "/slowish2") + R"(,"method":"GET","timeoutMs":10000})");
  EXPECT_EQ(member(reply.body, "body"), "\"late\"") << reply.body;
}

TEST_F(HttpOperationsTest, AbortEndsTheFetchWithThatRequestId) {
  fault(R"({"path":"/velkor-user/hang","delayMs":50000,"status":200,"times":-1})");
  const std::string args = R"({"url":)" + json::quote(api_ + "/hang") +
                           R"(,"method":"GET","headers":{},"body":null,"timeoutMs":0,"requestId":"r-1"})";
  // The call blocks until the fetch ends, so it runs on another thread while this one aborts it.
  auto pending = std::async(std::launch::async, [&] { return call(table_, "shell.http.fetch", args); });
  // Abort until the fetch answers: the first abort may come before the fetch registered (which also ends it).
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  // The 40 s deadline is below the 50 s delay, so a fetch that ignores the abort is reported as
  // not ready instead of ending by itself.
  while (pending.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < give_up) {
    // Holds the abort back until the service has logged the request, so this part covers a fetch
    // that is already waiting for its answer. It relies on the service logging a request on
    // arrival, before the delay.
    if (!received().empty()) {
      const auto aborted = call(table_, "shell.http.abort", R"({"requestId":"r-1"})");
      EXPECT_EQ(aborted.status, 200) << aborted.body;
    }
  }
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  const auto reply = pending.get();
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(member(reply.body, "kind"), "\"aborted\"") << reply.body;

  // An abort that comes first ends the fetch before anything is sent; other ids are not touched.
  service_->post_control("/__control/reset", "{}");
  // An abort for an id that no fetch has used yet still answers 200 and is remembered for the
  // fetch that comes with it.
  EXPECT_EQ(call(table_, "shell.http.abort", R"({"requestId":"r-2"})").status, 200);
  const auto early =
      call(table_, "shell.http.fetch",
           R"({"url":)" + json::quote(api_ + "/ping") + R"(,"method":"GET","requestId":"r-2"})");
  EXPECT_EQ(member(early.body, "kind"), "\"aborted\"") << early.body;
  const auto other =
      call(table_, "shell.http.fetch",
           R"({"url":)" + json::quote(api_ + "/ping") + R"(,"method":"GET","requestId":"r-3"})");
  EXPECT_EQ(other.status, 200) << other.body;
  // Only r-3 got through: the single entry shows that r-2 ended before sending and that its abort
  // did not affect another id.
  EXPECT_EQ(received(), std::vector<std::string>{"/velkor-user/ping"});

  for (const std::string bad : {R"({})", R"({"requestId":1})"}) {
    EXPECT_EQ(call(table_, "shell.http.abort", bad).status, 400) << bad;
  }
  EXPECT_EQ(
      call(table_, "shell.http.fetch", R"({"url":)" + json::quote(api_ + "/ping") + R"(,"requestId":""})")
          .body,
      json::quote("Invalid argument requestId: expected a text of 1 to 128 bytes"));
}

// Uses its own suite without the fixture, as the URLs must be refused before any connection and no
// service is needed. They vary the host by suffix, prefix and user information, then the port, the
// scheme and the path. The base /site/ allows neither /sitex nor the root above it.
TEST(HttpOperationsBases, LookalikeHostsOfAConfiguredBase) {
  bridge::OperationTable table;
  ASSERT_TRUE(
      add_http_operations(table, HttpOptions{{"https://api.x.example", "https://www.x.example/site/"}}));
  for (const std::string url :
       {"https://api.x.example.evil/", "https://api.x.example.evil", "https://evilapi.x.example/",
        "https://api.x.example@evil.example/", "https://api.x.example:444/", "http://api.x.example/",
        "https://www.x.example/sitex", "https://www.x.example/"}) {
    SCOPED_TRACE(url);
    const auto reply = call(table, "shell.http.fetch", fetch_args(url));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(member(reply.body, "kind"), "\"forbidden\"") << reply.body;
  }
}

// A base with a query, a fragment or a dot segment is refused at registration, as are relative and
// non-HTTP ones. The failed call must leave the table empty, so no operation exists without a
// valid list of bases.
TEST(HttpOperationsBases, RefusesBasesItCannotCompare) {
  for (const std::string base : {"not a url", "ftp://x.example", "https://x.example/?q=1",
                                 "https://x.example/#f", "/relative", "https://x.example/a/../b"}) {
    SCOPED_TRACE(base);
    bridge::OperationTable table;
    auto added = add_http_operations(table, HttpOptions{{base}});
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), "Invalid allowed base URL: " + base);
    EXPECT_TRUE(table.empty());
  }
}

// The URLs lie under the allowed base, so the argument named in each text is the only fault. The
// reply is a plain JSON text here, not an object with a `kind`, which lets a caller tell a bad
// call from a failed fetch.
TEST(HttpOperationsBases, BadArgumentsAnswerAText) {
  bridge::OperationTable table;
  ASSERT_TRUE(add_http_operations(table, HttpOptions{{"http://127.0.0.1:9"}}));
  struct Case {
    std::string args, failure;
  };
  const std::vector<Case> cases = {
      {R"({})", "Missing argument: url"},
      {R"({"url":1})", "Invalid argument url: expected a text"},
      {R"({"url":"http://127.0.0.1:9/","method":"GE T"})",
       "Invalid argument method: expected an HTTP method"},
      {R"({"url":"http://127.0.0.1:9/","headers":[]})",
       "Invalid argument headers: expected an object of texts"},
      {R"({"url":"http://127.0.0.1:9/","headers":{"a":1}})",
       "Invalid argument headers: expected an object of texts"},
      {R"({"url":"http://127.0.0.1:9/","body":{}})", "Invalid argument body: expected a text or null"},
      {R"({"url":"http://127.0.0.1:9/","timeoutMs":-1})",
       "Invalid argument timeoutMs: expected a whole number of milliseconds, 0 for none"},
      {R"({"url":"http://127.0.0.1:9/","timeoutMs":1.5})",
       "Invalid argument timeoutMs: expected a whole number of milliseconds, 0 for none"},
      {R"({"url":"http://127.0.0.1:9/","headers":{"x-a":"line\nbreak"}})",
       "builder error: invalid value of header \"x-a\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const auto reply = call(table, "shell.http.fetch", c.args);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, json::quote(c.failure));
  }
}

}  // namespace
}  // namespace tessora::shell::ops
