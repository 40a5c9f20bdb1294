#include "shell/grants/bridge_guard.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "router_fixture.hpp"
#include "shell/bridge/router.hpp"

namespace tessora::shell::grants {
namespace {

TEST(BridgeGuardTest, RouterRefusesOperationsOutsideTheGrantsBeforeRunningThem) {
  test_support::BareDispatcher bare;
  const auto& dispatcher = bare.dispatcher;

  auto runs = std::make_shared<std::atomic<int>>(0);
  bridge::OperationTable table;
  // Every name has a handler, so only the check can stop a call.
  for (const char* name :
       {"shell.fs.readDir", "shell.fs.remove", "shell.sql.execute", "shell.secret.protect"}) {
    table[name] = [runs](const bridge::Request&) {
      ++*runs;
      return bridge::success_json("null");
    };
  }
  const bridge::Router main_window(dispatcher, table, bridge_guard());
  const bridge::Router other_window(dispatcher, table, bridge_guard(Caller{"other", Origin::Local}));

  struct Case {
    const bridge::Router* router;
    std::string name;
    bool runs;
  };
  for (const Case& c : std::vector<Case>{
           {&main_window, "shell.fs.readDir", true},      // offered and granted
           {&main_window, "shell.secret.protect", true},  // the shell's own, for main's pages
           {&main_window, "shell.fs.remove", false},      // granted, but the interface never calls it
           {&main_window, "shell.sql.execute", false},    // neither offered nor needed
           {&main_window, "shell.nothing.here", false},   // unknown: the permission error, not "not found"
           {&other_window, "shell.fs.readDir", false},    // another window has no grant
           {&other_window, "shell.secret.protect", false},
       }) {
    SCOPED_TRACE(c.name);
    const int before = runs->load();
    const bridge::Reply reply = c.router->call(bridge::Request{c.name, {}, "{}"});
    if (c.runs) {
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(runs->load(), before + 1);
    } else {
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(reply.body, "\"" + permission_error(c.name) + "\"");
      EXPECT_EQ(runs->load(), before);
    }
  }
}

}  // namespace
}  // namespace tessora::shell::grants
