/*
 * Checks the file dialogs against real GTK choosers on a display. One test builds choosers from
 * options and reads their settings back without showing them. Another plays the user: a worker
 * thread blocks in open() while the test thread runs the main loop, finds the chooser on screen
 * and answers it. The last calls open() on the thread that owns the loop, where waiting would
 * block the loop itself. The tests share a parent window made afresh for each of them, and the
 * helpers copy chooser state into plain values that can be compared.
 */
#include "linux/dialogs.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.hpp"
#include "linux/gtk_main.hpp"
#include "services_support.hpp"

namespace tessora::desktop {
namespace {

namespace fs = std::filesystem;
using shell::platform::OpenDialogOptions;

class DialogsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_setenv("GTK_USE_PORTAL", "0", TRUE);  // the GTK chooser itself, which the test can see and close
    // Neither the accessibility bridge nor dconf: their bus helpers would outlive the test's session bus
    // and hold its output open.
    g_setenv("NO_AT_BRIDGE", "1", TRUE);
    g_setenv("GSETTINGS_BACKEND", "memory", TRUE);
    // Comes after the variables above: the libraries read them at start or first use, so setting
    // them later could have no effect.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  void SetUp() override { parent_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL)); }
  // GTK itself holds a reference to a toplevel window, so it has to be destroyed explicitly.
  void TearDown() override { gtk_widget_destroy(GTK_WIDGET(parent_)); }

  GtkWindow* parent_ = nullptr;
};

// A filter as plain values; the comparison covers the name and the patterns in their order.
struct FilterSeen {
  std::string name;
  std::vector<std::string> patterns;
  bool operator==(const FilterSeen&) const = default;
};

// GTK 3 has no getter for a filter's patterns, so each filter is serialised to a variant, its name
// with a list of (kind, rule) pairs, and read back from there. An "Images" filter for png and jpg
// gives the patterns "*.png" and "*.jpg".
std::vector<FilterSeen> filters_of(GtkFileChooser* chooser) {
  std::vector<FilterSeen> seen;
  GSList* filters = gtk_file_chooser_list_filters(chooser);
  for (GSList* it = filters; it != nullptr; it = it->next) {
    GVariant* v = gtk_file_filter_to_gvariant(GTK_FILE_FILTER(it->data));
    const gchar* name = nullptr;
    GVariantIter* rules = nullptr;
    // The & in the format borrows the string from v instead of copying it, so name and the rules
    // are copied into f before v is released.
    g_variant_get(v, "(&sa(us))", &name, &rules);
    FilterSeen f{name, {}};
    guint32 kind = 0;
    const gchar* rule = nullptr;
    while (g_variant_iter_loop(rules, "(u&s)", &kind, &rule)) f.patterns.emplace_back(rule);
    g_variant_iter_free(rules);
    g_variant_unref(v);
    seen.push_back(std::move(f));
  }
  // Only the list belongs to the caller; the filters stay the chooser's.
  g_slist_free(filters);
  return seen;
}

// Empty while the chooser has no current folder, which lets callers poll it until the expected one
// appears.
std::string current_folder(GtkFileChooser* chooser) {
  gchar* folder = gtk_file_chooser_get_current_folder(chooser);
  std::string out = folder != nullptr ? folder : "";
  g_free(folder);
  return out;
}

TEST_F(DialogsTest, OptionsShapeTheChooserBeforeItRuns) {
  tessora::test::TempDir dir("dialogs-");
  std::ofstream(dir.path() / "photo.png") << "x";
  const struct {
    const char* name;
    OpenDialogOptions options;
    GtkFileChooserAction action;
    bool multiple;
    const char* title;
    std::string folder;  // empty: not checked
    bool create_folders;
    std::vector<FilterSeen> filters;
  } cases[] = {
      {"defaults", {}, GTK_FILE_CHOOSER_ACTION_OPEN, false, nullptr, "", true, {}},
      {"folders, several, no new folders",
       {.directory = true,
        .multiple = true,
        .title = "Choose download folder",
        .default_path = dir.path(),
        .can_create_directories = false},
       GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
       true,
       "Choose download folder",
       dir.path().string(),
       false,
       {}},
      {"filters, opened at a file's folder",
       {.filters = {{"Images", {"png", "jpg"}}, {"All files", {"*"}}},
        .default_path = dir.path() / "photo.png"},
       GTK_FILE_CHOOSER_ACTION_OPEN,
       false,
       nullptr,
       dir.path().string(),
       true,
       {{"Images", {"*.png", "*.jpg"}}, {"All files", {"*"}}}},
  };
  for (const auto& c : cases) {
    GtkFileChooserNative* native = build_open_chooser(c.options, parent_);
    auto* chooser = GTK_FILE_CHOOSER(native);
    EXPECT_EQ(gtk_file_chooser_get_action(chooser), c.action) << c.name;
    EXPECT_EQ(gtk_file_chooser_get_select_multiple(chooser) != FALSE, c.multiple) << c.name;
    EXPECT_EQ(gtk_file_chooser_get_create_folders(chooser) != FALSE, c.create_folders) << c.name;
    EXPECT_TRUE(gtk_file_chooser_get_local_only(chooser)) << c.name;
    const char* title = gtk_native_dialog_get_title(GTK_NATIVE_DIALOG(native));
    EXPECT_EQ(title == nullptr ? std::string("<none>") : title, c.title == nullptr ? "<none>" : c.title)
        << c.name;
    EXPECT_EQ(gtk_native_dialog_get_transient_for(GTK_NATIVE_DIALOG(native)), parent_) << c.name;
    EXPECT_TRUE(gtk_native_dialog_get_modal(GTK_NATIVE_DIALOG(native))) << c.name;
    if (!c.folder.empty()) {
      // The chooser reads the folder asynchronously.
      test::run_main_until([&] { return current_folder(chooser) == c.folder; });
      // The result of the wait above is not checked; after a timeout this comparison fails and
      // shows the folder actually reached.
      EXPECT_EQ(current_folder(chooser), c.folder) << c.name;
    }
    EXPECT_EQ(filters_of(chooser), c.filters) << c.name;
    // A native chooser is not kept by GTK like a toplevel window; the reference from
    // build_open_chooser is released here.
    g_object_unref(native);
  }
}

// The chooser window the GTK dialog shows, once it is on screen.
GtkDialog* shown_chooser() {
  // Borrowed, with no reference taken: usable only while the chooser exists. Stays null when none
  // is visible, which the tests also use to see that one has gone.
  GtkDialog* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it != nullptr; it = it->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) {
      found = GTK_DIALOG(it->data);
    }
  }
  g_list_free(windows);
  return found;
}

TEST_F(DialogsTest, TheAnswerComesFromTheUsersResponseWhileTheMainLoopRuns) {
  tessora::test::TempDir dir("dialogs-");
  const struct {
    const char* name;
    OpenDialogOptions options;
    int response;
    std::optional<std::vector<std::string>> answer;
  } cases[] = {
      {"cancelled", {.title = "Pick files"}, GTK_RESPONSE_CANCEL, std::nullopt},
      {"closed", {}, GTK_RESPONSE_DELETE_EVENT, std::nullopt},
      {"folder accepted",
       {.directory = true, .default_path = dir.path()},
       GTK_RESPONSE_ACCEPT,
       std::vector<std::string>{dir.path().string()}},
  };
  GtkDialogs dialogs([this] { return parent_; });
  for (const auto& c : cases) {
    // The outer optional tells whether open() has returned, the inner one what it returned. After
    // a cancel the outer holds a value and the inner is empty, so "no answer yet" and "answered
    // with none" stay distinct.
    std::optional<std::optional<std::vector<std::string>>> answer;
    std::jthread worker([&] {
      auto a = dialogs.open(c.options);
      // The result is handed to the main loop, so answer is written and read on the test's thread
      // alone and needs no lock.
      on_main([&answer, a] { answer = a; });
    });
    GtkDialog* dialog = nullptr;
    ASSERT_TRUE(test::run_main_until([&] { return (dialog = shown_chooser()) != nullptr; })) << c.name;
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), parent_) << c.name;
    EXPECT_FALSE(answer.has_value()) << c.name;  // the worker waits for the user
    if (!c.options.default_path.empty()) {
      // As a user would, answer once the chooser shows the folder it was opened at.
      ASSERT_TRUE(test::run_main_until([&] {
        return current_folder(GTK_FILE_CHOOSER(dialog)) == c.options.default_path.string();
      })) << c.name;
    }
    // Stands in for the user's click or for closing the window.
    gtk_dialog_response(dialog, c.response);
    ASSERT_TRUE(test::run_main_until([&] { return answer.has_value(); })) << c.name;
    EXPECT_EQ(*answer, c.answer) << c.name;
    // The old chooser must be gone before the next case, or shown_chooser() could find it instead
    // of the new one.
    ASSERT_TRUE(test::run_main_until([] { return shown_chooser() == nullptr; })) << c.name;
  }
}

TEST_F(DialogsTest, AskingOnTheMainThreadAnswersNoneInsteadOfBlockingTheLoop) {
  GtkDialogs dialogs([this] { return parent_; });
  ASSERT_TRUE(g_main_context_acquire(nullptr));  // this thread now owns the loop, as the program's main does
  ASSERT_TRUE(is_main_thread());
  // Only this thread could run the loop that delivers the user's response, so waiting here would
  // never end; open() has to return at once with none.
  EXPECT_EQ(dialogs.open({}), std::nullopt);
  g_main_context_release(nullptr);
  // No chooser may be left on screen either, since nobody would receive its answer.
  EXPECT_EQ(shown_chooser(), nullptr);
}

}  // namespace
}  // namespace tessora::desktop
