// Routing by name, the frame's argument and state errors, and the inline seam.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "command_fixture.hpp"
#include "commands/dispatcher.hpp"
#include "commands/file.hpp"

namespace tessora::commands {
namespace {

using test::CommandHost;

// Three of the names differ from get_task by a capital letter, a trailing space or a missing last
// letter, so matching must not fold case, trim or accept prefixes. The empty name gets the same
// reply, with two spaces in a row.
TEST(CommandDispatcher, NamesMatchOnlyWholeAndExact) {
  CommandHost host;
  Dispatcher d(host.services());
  for (std::string name : {"get_subdirs", "read_file_chunked", "Get_task", "get_task ", "get_tas", ""}) {
    SCOPED_TRACE(name);
    CommandReply r = d.dispatch(CommandRequest::json_text_call(name, "{}"));
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.raw);
    EXPECT_EQ(r.body, "\"Command " + name + " not found\"");
  }
  // The shell's form reports the call as not handled and never answers it.
  bool answered = false;
  EXPECT_FALSE(d.dispatch_command(CommandRequest::json_text_call("get_tas", "{}"),
                                  [&](CommandReply) { answered = true; }));
  EXPECT_FALSE(answered);
}

TEST(CommandDispatcher, KnowsThirtySixCommands) {
  EXPECT_EQ(command_names().size(), 36u);
  CommandHost host;
  Dispatcher d(host.services());
  // Every name is routed (none answers "not found"), whatever its arguments.
  for (std::string_view name : command_names()) {
    SCOPED_TRACE(name);
    if (name == "remove_path" || name == "write_at_position") continue;  // would act on the file system
    CommandReply r = d.dispatch(CommandRequest::json_text_call(std::string(name), "{}"));
    // The closing quote in the searched text ties it to the end of the unknown-name reply. Errors
    // about arguments or unregistered state are fine here, so r.ok is not checked.
    EXPECT_EQ(r.body.find("not found\""), std::string::npos) << r.body;
  }
}

// The host's services set only the application handle and the executors, so neither the upload nor
// the engine state is registered. The text names the field each command asks for: `uploadManager`
// for one, `state` for the other.
TEST(CommandDispatcher, UnregisteredStateAnswersTheStateText) {
  CommandHost host;
  Dispatcher d(host.services());
  // A taskId is supplied so that the reply cannot be about a missing argument.
  EXPECT_EQ(d.dispatch(CommandRequest::json_text_call("get_task", R"({"taskId":"x"})")).body,
            "\"state not managed for field `uploadManager` on command `get_task`. You must call `.manage()` "
            "before using this command\"");
  CommandReply r = d.dispatch(CommandRequest::json_text_call("is_healthy_aria2", "{}"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body,
            "\"state not managed for field `state` on command `is_healthy_aria2`. You must call `.manage()` "
            "before using this command\"");
}

// Every call fails while its arguments are read, so remove_path never gets a path to act on. An
// explicit null is a wrong type, not a missing field, and has its own text.
TEST(CommandDispatcher, ArgumentErrorsNameKeyAndCommand) {
  CommandHost host;
  Dispatcher d(host.services());
  struct Case {
    const char* args;
    const char* body;
  };
  const std::vector<Case> cases = {
      {"{}", R"("invalid args `path` for command `remove_path`: missing field `path`")"},
      {R"({"path":5})",
       R"("invalid args `path` for command `remove_path`: invalid type: integer `5`, expected a string")"},
      {R"({"path":null})",
       R"("invalid args `path` for command `remove_path`: invalid type: null, expected a string")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    CommandReply r = d.dispatch(CommandRequest::json_text_call("remove_path", c.args));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.body, c.body);
  }
  // A raw body where an argument object is expected.
  CommandReply raw = d.dispatch(CommandRequest::raw_call("remove_path", "abc", {}));
  EXPECT_FALSE(raw.ok);
  // rfind() with position 0 can match only at the start, so this is a prefix test; the wording
  // after the colon is left open.
  EXPECT_EQ(raw.body.rfind("\"invalid args `path` for command `remove_path`: ", 0), 0u) << raw.body;
}

TEST(CommandDispatcher, TrayLanguageGoesToTheInlineHandlerBeforeReturning) {
  CommandHost host;
  Services s = host.services();
  std::string seen;
  // The handler gets the arguments already parsed. Capturing `seen` by reference works because the
  // call is made before dispatch_command() returns.
  s.inline_handler = [&](CommandRequest& request, const support::AppHandle&) {
    seen = request.args->find("lng")->as_string();
    return CommandReply::null();
  };
  Dispatcher d(std::move(s));
  std::optional<CommandReply> reply;
  EXPECT_TRUE(d.dispatch_command(CommandRequest::json_text_call("change_tray_lng", R"({"lng":"en"})"),
                                 [&](CommandReply r) { reply = std::move(r); }));
  ASSERT_TRUE(reply.has_value());  // answered on the caller's thread, before dispatch_command returned
  EXPECT_TRUE(reply->ok);
  EXPECT_EQ(reply->body, "null");
  EXPECT_EQ(seen, "en");

  // With no inline handler registered the same command is routed but answers a failure.
  Dispatcher without(host.services());
  EXPECT_FALSE(without.dispatch(CommandRequest::json_text_call("change_tray_lng", R"({"lng":"en"})")).ok);
}

// A missing window is not an error for the caller: the reply is the same null. The counter shows
// that both calls reached the window and that the second was not skipped.
TEST(CommandDispatcher, DevtoolsAnswersNullWithOrWithoutTheMainWindow) {
  CommandHost with_window(true);
  Dispatcher d(with_window.services());
  for (int i = 0; i < 2; ++i) {
    CommandReply r = d.dispatch(CommandRequest::json_text_call("open_devtools", "{}"));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.body, "null");
  }
  EXPECT_EQ(with_window.app->devtools_opened(), 2);

  CommandHost no_window(false);
  CommandReply r =
      Dispatcher(no_window.services()).dispatch(CommandRequest::json_text_call("open_devtools", "{}"));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.body, "null");
}

// Guards the split between the pools. If store queries shared the file pool's queue, the status
// call would wait behind the 400 reads queued before it.
TEST(CommandDispatcher, StoreQueriesDoNotWaitBehindQueuedFileWork) {
  CommandHost host;
  Dispatcher d(host.services());
  const auto file = host.dir.path() / "big.bin";
  std::ofstream(file, std::ios::binary) << std::string(kMaxChunkRead, 'r');
  constexpr int kReads = 400;
  // Atomic because the replies arrive on pool threads while the test thread reads the count.
  std::atomic<int> reads{0};
  for (int i = 0; i < kReads; ++i) {
    // Returns once the call is accepted; the reply comes later. Each read asks for 2 MiB, so 400
    // of them keep the file pool busy well past the status call.
    ASSERT_TRUE(d.dispatch_command(
        CommandRequest::raw_call("read_file_binary", "{}",
                                 {{"path", file.string()}, {"offset", "0"}, {"chunk_size", "2097152"}}),
        [&](CommandReply r) {
          EXPECT_TRUE(r.ok) << r.body.substr(0, 200);
          ++reads;
        }));
  }
  // Answered from the store pool while the file pool still works through its queue.
  const CommandReply status = d.dispatch(CommandRequest::json_text_call("get_system_status", "{}"));
  // Taken right after the status reply. Fewer than 200 finished reads shows the query overtook the
  // queue; had it waited its turn, the count would be near 400.
  const int reads_before_status = reads.load();
  EXPECT_FALSE(status.ok);  // nothing managed here: the state text, at once
  EXPECT_LT(reads_before_status, kReads / 2);
  // The callbacks refer to the local `reads`, so the test waits for them before leaving the scope.
  // The 120s limit turns a lost reply into a failed count instead of an endless wait.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (reads.load() < kReads && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(reads.load(), kReads);
}

// get_all_tasks is served by the upload service, so replacing that with a throwing function stands
// for any command body that throws. The reply carries the command's name and the exception's
// what() text.
TEST(CommandDispatcher, ExceptionInABodyBecomesAFailureReply) {
  CommandHost host;
  Services s = host.services();
  s.upload = [](CommandRequest&) -> CommandReply { throw std::runtime_error("boom"); };
  Dispatcher d(std::move(s));
  CommandReply r = d.dispatch(CommandRequest::json_text_call("get_all_tasks", "{}"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body, "\"Command get_all_tasks failed: boom\"");
  // The worker lives on.
  EXPECT_TRUE(d.dispatch(CommandRequest::json_text_call("open_devtools", "{}")).ok);
}

}  // namespace
}  // namespace tessora::commands
