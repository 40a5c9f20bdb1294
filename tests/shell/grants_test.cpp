/*
 * Checks which window and page origin may use which operation. The first tests read the grant
 * table itself: exact matching of identifiers and windows, entry counts, scopes and window
 * patterns. The later ones go through check_permission(), which takes the bridge's own operation
 * names, and tie the list of offered operations to the table on one side and to the interface's
 * source on the other.
 */
#include "shell/grants/grant_table.hpp"
#include "shell/grants/permission.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace tessora::shell::grants {
namespace {

// Window names and identifiers match exactly and by case, so "Main", "main2" and an empty name get
// nothing. An operation missing from the table gives the same empty result as a wrong window.
TEST(GrantTableTest, GrantsFollowTheWindowMainAndLocalPagesOnly) {
  struct Case {
    std::string identifier;
    std::string window;
    Origin origin;
    bool granted;
  };
  for (const Case& c : std::vector<Case>{
           {"plugin:store|get", "main", Origin::Local, true},
           {"plugin:store|get", "other", Origin::Local, false},
           {"plugin:store|get", "Main", Origin::Local, false},
           {"plugin:store|get", "main2", Origin::Local, false},
           {"plugin:store|get", "", Origin::Local, false},
           {"plugin:store|get", "main", Origin::Remote, false},
           {"plugin:process|restart", "main", Origin::Local, true},
           {"plugin:process|exit", "main", Origin::Local, false},
           {"plugin:opener|open_url", "main", Origin::Local, false},
           {"plugin:opener|reveal_item_in_dir", "main", Origin::Local, true},
           {"plugin:shell|open", "main", Origin::Local, true},
           {"plugin:shell|execute", "main", Origin::Local, false},
           {"plugin:shell|spawn", "main", Origin::Local, false},
           {"plugin:window|close", "main", Origin::Local, false},
           {"plugin:window|start_dragging", "main", Origin::Local, true},
           {"plugin:fs|read_file", "main", Origin::Local, true},
           {"plugin:sql|execute", "main", Origin::Local, true},
           {"plugin:store|Get", "main", Origin::Local, false},
           {"store|get", "main", Origin::Local, false},
           {"create_upload_task", "main", Origin::Local, false},  // commands are not in the table at all
       }) {
    // Access is granted when at least one grant matches; an empty list is the refusal.
    EXPECT_EQ(!matching_grants(c.identifier, c.window, c.origin).empty(), c.granted)
        << c.identifier << " from " << c.window;
  }
}

// Checks the shape of the whole table and counts its entries by component, so an operation added
// or removed fails here until the expected number is changed as well.
TEST(GrantTableTest, OperationsByComponent) {
  std::map<std::string, int> per_component;
  std::string previous;
  for (const GrantEntry& e : grant_table()) {
    // A strict less-than against the previous identifier proves both order and uniqueness.
    // Starting from an empty string also rules out an empty first identifier.
    ASSERT_LT(previous, e.identifier) << "sorted, unique";
    previous = std::string(e.identifier);
    ASSERT_TRUE(e.identifier.starts_with("plugin:"));
    const auto bar = e.identifier.find('|');
    ASSERT_NE(bar, std::string_view::npos);
    // The 7 is the length of "plugin:". In "plugin:store|get" the bar is at 12, so 12 - 7 = 5
    // characters give "store".
    ++per_component[std::string(e.identifier.substr(7, bar - 7))];
    ASSERT_FALSE(e.grants.empty());
    for (const Grant& g : e.grants) {
      // An ASSERT, because the next line reads the first window.
      ASSERT_EQ(g.windows.size(), 1u);
      EXPECT_EQ(g.windows[0], "main");
      EXPECT_EQ(g.origin, Origin::Local);
    }
  }
  const std::map<std::string, int> expected{{"app", 6},           {"deep-link", 1},       {"dialog", 5},
                                            {"drag", 1},          {"event", 4},           {"fs", 25},
                                            {"http", 4},          {"image", 5},           {"menu", 22},
                                            {"notification", 16}, {"opener", 2},          {"os", 7},
                                            {"path", 8},          {"prevent-default", 2}, {"process", 1},
                                            {"resources", 1},     {"shell", 1},           {"sql", 4},
                                            {"store", 14},        {"tray", 11},           {"updater", 4},
                                            {"webview", 4},       {"websocket", 2},       {"window", 27}};
  EXPECT_EQ(per_component, expected);
}

// Scopes are reached in two ways: by the number a grant carries, or by component name. Their
// entries are kept as JSON text, an object for addresses and paths here and a plain string for the
// file system.
TEST(GrantTableTest, ScopesOfFetchOpenerAndFileSystem) {
  std::set<int> fetch_scopes;
  for (std::string_view op : {"fetch", "fetch_cancel", "fetch_read_body", "fetch_send"}) {
    const GrantEntry* e = find_grants("plugin:http|" + std::string(op));
    ASSERT_NE(e, nullptr) << op;
    ASSERT_TRUE(e->grants[0].scope.has_value());
    // Collected in a set to show that the four fetch operations carry four different numbers,
    // although their lists are equal.
    fetch_scopes.insert(*e->grants[0].scope);
    const auto scope = scope_by_number(*e->grants[0].scope);
    ASSERT_TRUE(scope.has_value());
    EXPECT_EQ(scope->allow,
              (std::vector<std::string_view>{R"({"url":"https://**"})", R"({"url":"http://**"})"}));
    EXPECT_TRUE(scope->deny.empty());
  }
  EXPECT_EQ(fetch_scopes, (std::set<int>{1, 2, 3, 4}));
  const GrantEntry* open_path = find_grants("plugin:opener|open_path");
  ASSERT_NE(open_path, nullptr);
  EXPECT_EQ(open_path->grants[0].scope, 5);
  EXPECT_EQ(scope_by_number(5)->allow, std::vector<std::string_view>{R"({"path":"**/*"})"});
  // A grant need not have a scope; an absent number is not the same as number 0, which does not
  // exist.
  EXPECT_FALSE(find_grants("plugin:store|get")->grants[0].scope.has_value());
  EXPECT_FALSE(scope_by_number(0).has_value());
  // Together with the numbers found above, this pins the scopes to 1 through 5.
  EXPECT_FALSE(scope_by_number(6).has_value());
  EXPECT_EQ(scope_by_component("fs")->allow, std::vector<std::string_view>{R"("**/*")"});
  // The fetch scopes hang on single grants, so asking for them by component finds nothing.
  EXPECT_FALSE(scope_by_component("http").has_value());
}

// A question mark stands for one character and a star for any run, even an empty one, and the
// whole label has to be used up. For "a*b*c" and "aXbYc" the stars take X and Y; "aXbY" has no c
// left to end on.
TEST(GrantTableTest, WindowLabelGlobs) {
  struct Case {
    std::string pattern;
    std::string label;
    bool match;
  };
  for (const Case& c : std::vector<Case>{{"main", "main", true},
                                         {"main", "mains", false},
                                         {"main", "mai", false},
                                         {"main", "", false},
                                         {"m?in", "main", true},
                                         {"m*", "main", true},
                                         {"*", "", true},
                                         {"*n", "main", true},
                                         {"*x", "main", false},
                                         {"a*b*c", "aXbYc", true},
                                         {"a*b*c", "aXbY", false}}) {
    EXPECT_EQ(label_matches(c.pattern, c.label), c.match) << c.pattern << " ~ " << c.label;
  }
}

// An empty Caller counts as the main window with a local page, as the rows that pass with it show.
// An operation must be both offered by the bridge and granted to the window, while names outside
// "shell." pass for any caller listed here, even a remote one.
TEST(PermissionTest, CheckOfShellOperations) {
  struct Case {
    std::string operation;
    Caller caller;
    bool allowed;
  };
  for (const Case& c : std::vector<Case>{
           {"shell.store.get", {}, true},
           {"shell.store.get", {"settings", Origin::Local}, false},
           {"shell.store.get", {"main", Origin::Remote}, false},
           {"shell.fs.readDir", {}, true},
           {"shell.http.fetch", {}, true},
           {"shell.secret.protect", {}, true},
           {"shell.secret.unprotect", {"other", Origin::Local}, false},
           {"shell.engine.rpcSecret", {"main", Origin::Remote}, false},
           {"shell.app.exitFlush", {}, true},
           {"shell.app.exitFlush", {"main", Origin::Remote}, false},
           {"shell.app.restart", {}, true},
           // granted to the window, but not offered by the bridge
           {"shell.fs.readFile", {}, false},
           {"shell.fs.remove", {}, false},
           {"shell.sql.execute", {}, false},
           {"shell.websocket.connect", {}, false},
           {"shell.opener.openPath", {}, false},
           // never granted
           {"shell.process.exit", {}, false},
           {"shell.opener.openUrl2", {}, false},
           {"shell.", {}, false},
           {"shell.Store.get", {}, false},
           // program commands need no grant
           {"create_upload_task", {}, true},
           {"create_upload_task", {"other", Origin::Remote}, true},
           {"read_file_binary", {}, true},
       }) {
    const auto result = check_permission(c.operation, c.caller);
    EXPECT_EQ(result.has_value(), c.allowed) << c.operation << " from " << c.caller.window;
    // The error is read just when there is one; it has to be the same text that permission_error()
    // builds.
    if (!result) {
      EXPECT_EQ(result.error(), permission_error(c.operation));
    }
  }
  EXPECT_EQ(permission_error("shell.fs.readFile"),
            "operation shell.fs.readFile is not allowed in this window");
}

// Guards against offering an operation that nothing grants. An entry either names the table
// identifier it stands for or leaves it empty, and the empty ones are limited to the names listed
// below.
TEST(PermissionTest, EveryOfferedOperationStandsForAGrantedOne) {
  std::string previous;
  for (const BridgeOperation& op : bridge_operations()) {
    EXPECT_LT(previous, op.name) << "sorted, unique";
    previous = std::string(op.name);
    EXPECT_TRUE(op.name.starts_with("shell."));
    if (op.identifier.empty()) {
      EXPECT_TRUE(op.name.starts_with("shell.secret.") || op.name == "shell.engine.rpcSecret" ||
                  op.name == "shell.app.exitFlush")
          << op.name;
    } else {
      EXPECT_NE(find_grants(op.identifier), nullptr) << op.name << " -> " << op.identifier;
    }
    // Called without a caller, so the default one has to be allowed for each offered operation.
    EXPECT_TRUE(check_permission(op.name).has_value()) << op.name;
  }
}

// The bridge offers exactly the shell operations that the interface's bindings call.
TEST(PermissionTest, OfferedOperationsAreThoseTheInterfaceCalls) {
  // Reads the interface's source at run time, so the test needs the source tree in the place that
  // was compiled in.
  const std::filesystem::path bindings =
      std::filesystem::path(TESSORA_SOURCE_DIR) / "ui/src/platform/shell.ts";
  std::ifstream in(bindings);
  ASSERT_TRUE(in.good()) << bindings;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::set<std::string> called;
  // Finds names in single quotes with three parts made of letters, such as 'shell.store.get'. A
  // name with a digit or in double quotes would be missed and show up below as a difference.
  const std::regex name(R"('(shell\.[A-Za-z]+\.[A-Za-z]+)')");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), name); it != std::sregex_iterator(); ++it) {
    // Group 1 is the name without its quotes; the set folds repeated calls into one.
    called.insert((*it)[1]);
  }
  // Stops here if the pattern found nothing, so a change of quoting style is not reported as a
  // long list of differences.
  ASSERT_FALSE(called.empty());
  std::set<std::string> offered;
  for (const BridgeOperation& op : bridge_operations()) offered.emplace(op.name);
  // Equality works both ways: an operation offered but not called fails just like one called but
  // not offered.
  EXPECT_EQ(offered, called);
}

}  // namespace
}  // namespace tessora::shell::grants
