// The four engine commands reach the engine state through the dispatcher, with the frame's argument errors.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "command_fixture.hpp"
#include "commands/dispatcher.hpp"
#include "engine_services.hpp"

namespace tessora::commands {
namespace {

TEST(EngineRouting, CommandsReachTheRegisteredEngineState) {
  test::CommandHost host;
  auto s = test::services_with_engine(host);
  ASSERT_TRUE(s) << s.error();
  Dispatcher d(std::move(*s));

  // No engine listens on the port: the probe answers false, not a failure.
  CommandReply healthy = d.dispatch(CommandRequest::json_text_call("is_healthy_aria2", "{}"));
  EXPECT_TRUE(healthy.ok) << healthy.body;
  EXPECT_EQ(healthy.body, "false");

  CommandReply no_org = d.dispatch(CommandRequest::json_text_call("switch_aria2_profile", "{}"));
  EXPECT_FALSE(no_org.ok);
  EXPECT_EQ(no_org.body,
            R"("invalid args `orgId` for command `switch_aria2_profile`: missing field `orgId`")");

  CommandReply bad_org =
      d.dispatch(CommandRequest::json_text_call("switch_aria2_profile", R"({"orgId":"../x"})"));
  EXPECT_FALSE(bad_org.ok);
  EXPECT_FALSE(std::filesystem::exists(host.dir.path() / "aria2-...session"));
}

}  // namespace
}  // namespace tessora::commands
