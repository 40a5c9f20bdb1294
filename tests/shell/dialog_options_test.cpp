/*
 * Checks how the JSON arguments of the open-dialog operation become the options a dialog is opened
 * with. Each case registers the platform operations over a recording dialog, calls the operation
 * through the table and compares both the reply and the options that arrived. The second test
 * covers default paths that are refused before a dialog opens.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shell/bridge/platform_operations.hpp"
#include "shell/ops_call.hpp"
#include "shell/platform/headless.hpp"

namespace tessora::shell::bridge {
namespace {

// Remembers the options it was opened with and answers one path.
class RecordingDialogs final : public platform::Dialogs {
 public:
  // The fixed answer contains a space, so the reply also shows that the path comes back unescaped
  // in a JSON array.
  std::optional<std::vector<std::string>> open(const platform::OpenDialogOptions& options) override {
    seen = options;
    return std::vector<std::string>{"/home/u/a b.txt"};
  }
  // Stays empty until open() is called, which is how a test tells that no dialog was opened.
  std::optional<platform::OpenDialogOptions> seen;
};

TEST(DialogOptionsTest, TheOpenDialogsArgumentsReachTheDialog) {
  // can_create has three states: absent must stay distinct from false. In the last row values of
  // the wrong type, a number for the path and a string for the flag, count as absent and do not
  // fail the call.
  const struct {
    const char* args;
    bool directory;
    bool multiple;
    std::string title;
    std::string default_path;
    std::optional<bool> can_create;
    std::size_t filters;
  } cases[] = {
      {"{}", false, false, "", "", std::nullopt, 0},
      {R"({"directory":true,"multiple":true,"title":"Pick","defaultPath":"/home/u/Downloads","canCreateDirectories":false})",
       true, true, "Pick", "/home/u/Downloads", false, 0},
      {R"({"canCreateDirectories":true,"filters":[{"name":"Images","extensions":["png","jpg"]}]})", false,
       false, "", "", true, 1},
      {R"({"defaultPath":7,"canCreateDirectories":"yes"})", false, false, "", "", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    RecordingDialogs dialogs;
    platform::RecordingOpener opener;
    platform::WaitingProcessControl process;
    platform::HeadlessNotifications notifications;
    OperationTable table;
    // The table is given pointers to these locals, so they are declared before it and outlive it.
    add_platform_operations(table, {&dialogs, &opener, &process, &notifications, {}});
    const Reply reply = ops::test::call(table, "shell.dialog.open", c.args);
    EXPECT_EQ(reply.status, 200) << c.args;
    EXPECT_EQ(reply.body, R"(["/home/u/a b.txt"])") << c.args;
    ASSERT_TRUE(dialogs.seen.has_value()) << c.args;
    EXPECT_EQ(dialogs.seen->directory, c.directory) << c.args;
    EXPECT_EQ(dialogs.seen->multiple, c.multiple) << c.args;
    EXPECT_EQ(dialogs.seen->title, c.title) << c.args;
    EXPECT_EQ(dialogs.seen->default_path.string(), c.default_path) << c.args;
    EXPECT_EQ(dialogs.seen->can_create_directories, c.can_create) << c.args;
    // An ASSERT, because the check below indexes the first filter.
    ASSERT_EQ(dialogs.seen->filters.size(), c.filters) << c.args;
    if (c.filters == 1) {
      EXPECT_EQ(dialogs.seen->filters[0].name, "Images");
      EXPECT_EQ(dialogs.seen->filters[0].extensions, (std::vector<std::string>{"png", "jpg"}));
    }
  }
}

TEST(DialogOptionsTest, ADefaultFolderMustBeAbsolute) {
  for (const char* args : {R"({"defaultPath":"Downloads"})", R"({"defaultPath":"/home/u\u0000/x"})"}) {
    RecordingDialogs dialogs;
    platform::RecordingOpener opener;
    platform::WaitingProcessControl process;
    platform::HeadlessNotifications notifications;
    OperationTable table;
    add_platform_operations(table, {&dialogs, &opener, &process, &notifications, {}});
    const Reply reply = ops::test::call(table, "shell.dialog.open", args);
    EXPECT_EQ(reply.status, 400) << args;
    EXPECT_EQ(reply.body, R"("defaultPath must be absolute")") << args;
    // The refusal has to come before the dialog, not after the user has picked something.
    EXPECT_FALSE(dialogs.seen.has_value()) << args;
  }
}

}  // namespace
}  // namespace tessora::shell::bridge
