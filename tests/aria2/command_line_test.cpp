/*
 * Checks what an aria2 client turns into before launch: a session path and a port go into
 * Aria2Client::create, and build_aria2_args renders the argument list or an error. The port test
 * stands apart: it changes the process environment, which engine_port reads in test builds, and
 * leaves the variable unset.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "aria2/aria2_client.hpp"
#include "support/build_config.hpp"

namespace tessora::aria2 {
namespace {

TEST(EngineCommandLineTest, FixedOptionsInOrderWithLoopbackListenerAndConfigurationFile) {
  auto client = Aria2Client::create("/data/my space/aria2-0.session", 6800);
  ASSERT_TRUE(client) << client.error();
  auto args = build_aria2_args(*client);
  ASSERT_TRUE(args) << args.error();
  // The whole vector is compared, so an added, dropped or reordered option fails. The space in the
  // path stays unquoted because each element is one argument.
  const std::vector<std::string> expected = {
      "--enable-rpc",
      "--rpc-listen-all=false",
      "--rpc-listen-port=6800",
      "--rpc-allow-origin-all",
      "--rpc-max-request-size=16M",
      "--save-session=/data/my space/aria2-0.session",
      "--input-file=/data/my space/aria2-0.session",
      "--save-session-interval=60",
      "--allow-overwrite=true",
      "--auto-file-renaming=false",
      "--continue=true",
      "--max-concurrent-downloads=5",
      "--max-connection-per-server=16",
      "--split=16",
      "--min-split-size=1M",
      "--max-tries=3",
      "--retry-wait=3",
      "--max-overall-download-limit=0",
      "--max-overall-upload-limit=0",
      "--auto-save-interval=60",
      "--max-download-result=10000",
      "--pause=true",
      "--conf-path=/data/my space/aria2-rpc.conf",
      "--stop-with-process=" + std::to_string(::getpid()),
  };
  EXPECT_EQ(*args, expected);
  // Other local users can often read a process's command line, so the secret must not appear in
  // it.
  for (const auto& a : *args) EXPECT_EQ(a.find(client->rpc_secret()), std::string::npos) << a;
}

TEST(EngineCommandLineTest, PathThatIsNotUtf8IsRefused) {
  // Bytes FF and FE never occur in UTF-8. Creation still succeeds; the refusal comes from building
  // the arguments.
  auto client = Aria2Client::create("/data/\xFF\xFE/aria2-0.session", 6800);
  ASSERT_TRUE(client);
  auto args = build_aria2_args(*client);
  ASSERT_FALSE(args);
  EXPECT_EQ(args.error(), "Session path is not valid");
}

TEST(EngineCommandLineTest, EachClientHasItsOwnUnguessableSecret) {
  // Equal path and port, so the secrets cannot differ because of their inputs.
  auto a = Aria2Client::create("/d/aria2-0.session", 6800);
  auto b = Aria2Client::create("/d/aria2-0.session", 6800);
  ASSERT_TRUE(a && b);
  EXPECT_GE(a->rpc_secret().size(), 32u);
  EXPECT_NE(a->rpc_secret(), b->rpc_secret());
  EXPECT_EQ(a->rpc_secret().find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace tessora::aria2

namespace tessora::aria2 {
namespace {

TEST(EnginePortTest, TestBuildsMayMoveThePortByEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    std::uint16_t port;
  };
  // 65536 would wrap to 0 in 16 bits; "12ab" and " 7000" catch a lenient parse that stops at
  // letters or skips blanks.
  const Case cases[] = {{nullptr, 6800}, {"7000", 7000}, {"65535", 65535}, {"0", 6800},
                        {"65536", 6800}, {"12ab", 6800}, {"", 6800},       {" 7000", 6800}};
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      ::unsetenv("TESSORA_ARIA2_PORT");
    } else {
      ::setenv("TESSORA_ARIA2_PORT", c.value, 1);
    }
    // Without test hooks every row expects the default, even "7000".
    const std::uint16_t expected = build::kTestHooks ? c.port : kDefaultPort;
    EXPECT_EQ(engine_port(), expected) << (c.value ? c.value : "unset");
  }
  ::unsetenv("TESSORA_ARIA2_PORT");
}

}  // namespace
}  // namespace tessora::aria2
