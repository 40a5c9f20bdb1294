/*
 * Checks three groups of bridge operations by registering one group in an OperationTable and
 * sending requests to it through the shared call helper. Replies are compared as JSON text, so an
 * expected string carries its quotes and an undetermined locale is the bare word null. The locale
 * operation can be given its environment as a lookup function, which lets the cases run without
 * changing the process's own variables.
 */
#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "aria2/aria2_client.hpp"
#include "aria2/engine_state.hpp"
#include "common/temp_dir.hpp"
#include "ops_call.hpp"
#include "shell/ops/app_identity_operations.hpp"
#include "shell/ops/engine_operations.hpp"
#include "shell/ops/os_operations.hpp"

namespace tessora::shell::ops {
namespace {

using test::call;

TEST(OsOperations, LocaleFromEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> locale;
  };
  // LC_ALL comes before LC_MESSAGES, which comes before LANG. An empty variable is passed over, so
  // an empty LC_ALL leaves zh_CN in LANG to give zh-CN, but LC_ALL=C counts as set and gives null.
  // Encoding and @modifier are dropped and case is normalised: EN_gb.utf8 becomes en-GB.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{{"LANG", "zh_CN.UTF-8"}}, "zh-CN"},
      {{{"LANG", "en_US"}}, "en-US"},
      {{{"LANG", "de"}}, "de"},
      {{{"LANG", "de_DE@euro"}}, "de-DE"},
      {{{"LANG", "sr_RS.UTF-8@latin"}}, "sr-RS"},
      {{{"LANG", "es_419.UTF-8"}}, "es-419"},
      {{{"LANG", "EN_gb.utf8"}}, "en-GB"},
      {{{"LANG", "C"}}, std::nullopt},
      {{{"LANG", "C.UTF-8"}}, std::nullopt},
      {{{"LANG", "POSIX"}}, std::nullopt},
      {{{"LANG", ""}}, std::nullopt},
      {{{"LANG", "english"}}, std::nullopt},
      {{{"LANG", "en_USA"}}, std::nullopt},
      {{{"LANG", "../../etc"}}, std::nullopt},
      {{{"LANG", "zh_CN.UTF-8"}, {"LC_MESSAGES", "fr_FR.UTF-8"}}, "fr-FR"},
      {{{"LANG", "zh_CN.UTF-8"}, {"LC_MESSAGES", "fr_FR.UTF-8"}, {"LC_ALL", "ja_JP.UTF-8"}}, "ja-JP"},
      {{{"LANG", "zh_CN.UTF-8"}, {"LC_ALL", ""}}, "zh-CN"},
      {{{"LANG", "zh_CN.UTF-8"}, {"LC_ALL", "C"}}, std::nullopt},
      {{{"LC_CTYPE", "zh_CN.UTF-8"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& [name, value] : c.env) trace += name + "=" + value + " ";
    SCOPED_TRACE(trace);
    const auto env = c.env;
    bridge::OperationTable table;
    // The lambda keeps its own copy of the map, so the pointers it returns stay valid as long as
    // it does. An unset name gives nullptr, as getenv does, while a variable set to nothing gives
    // an empty string.
    add_os_operations(table, [env](const char* name) -> const char* {
      auto it = env.find(name);
      return it == env.end() ? nullptr : it->second.c_str();
    });
    const auto reply = call(table, "shell.os.locale");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, c.locale ? json::quote(*c.locale) : "null");
  }
}

TEST(OsOperations, ProcessEnvironmentByDefault) {
  // Only read here, never changed: the answer must agree with the rules applied to this process.
  bridge::OperationTable table;
  add_os_operations(table);
  auto expected = locale_from_env([](const char* name) -> const char* { return std::getenv(name); });
  EXPECT_EQ(call(table, "shell.os.locale").body, expected ? json::quote(*expected) : "null");
}

TEST(AppIdentityOperations, AnswersTheProductIdentity) {
  bridge::OperationTable table;
  add_app_identity_operations(table);
  EXPECT_EQ(call(table, "shell.app.name").body, "\"Tessora\"");
  EXPECT_EQ(call(table, "shell.app.version").body, "\"0.3.9\"");
}

TEST(EngineOperations, AnswersTheSecretOfTheEngineState) {
  tessora::test::TempDir dir;
  asio::thread_pool pool(1);
  auto client = aria2::Aria2Client::create(dir.path() / "aria2-0.session", 1);
  ASSERT_TRUE(client) << client.error();
  // Read before the client is moved into the EngineState below, after which the local client must
  // not be asked.
  const std::string secret = client->rpc_secret();
  ASSERT_FALSE(secret.empty());
  auto engine = std::make_shared<aria2::EngineState>(std::move(*client), pool.get_executor());

  bridge::OperationTable table;
  add_engine_operations(table, engine);
  const auto reply = call(table, "shell.engine.rpcSecret");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, json::quote(secret));

  // A null engine can still be registered: the operation exists and answers 400 with a message
  // when it is called.
  bridge::OperationTable none;
  add_engine_operations(none, nullptr);
  const auto missing = call(none, "shell.engine.rpcSecret");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "\"download engine not available\"");
  pool.join();
}

}  // namespace
}  // namespace tessora::shell::ops
