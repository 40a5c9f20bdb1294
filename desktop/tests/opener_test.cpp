/*
 * Checks opening addresses and revealing files by putting recorders where the desktop's own
 * programs would be. Shell scripts act as the default address handler and as xdg-open and append
 * their arguments to a log, while a fake bus service acts as the file manager and keeps the URIs
 * it is sent. The environment or the bus service has to be in place before the opener is used.
 * Scripts run on their own, so their log is polled with the main loop turning.
 */
#include "linux/opener.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/temp_dir.hpp"
#include "services_support.hpp"

namespace tessora::desktop {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFileManagerXml = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)";

void write_file(const fs::path& path, const std::string& text, bool executable = false) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  // The scripts are started as programs, so the owner needs the execute right on them.
  if (executable) fs::permissions(path, fs::perms::owner_all);
}

// A program that appends its arguments, one a line, to `log` (the new text written whole, then renamed into
// place, so a reader never sees half a line).
std::string recording_program(const fs::path& log) {
  // Single quotes keep spaces and other special characters in the path from being read by the
  // shell; the path itself must therefore hold no single quote.
  const std::string l = "'" + log.string() + "'";
  const std::string part = "'" + log.string() + ".part'";
  // The earlier lines are copied first, and on the first run the missing log is silently skipped.
  // Two runs at the same time would share one `.part` file, so callers wait for one run's line
  // before starting the next.
  return "#!/bin/sh\n{ cat " + l + " 2>/dev/null; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > " +
         part + "\nmv " + part + " " + l + "\n";
}

std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  // A file that does not exist yet gives no lines, which lets the polling below start before the
  // first write.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool wait_for_lines(const fs::path& path, std::size_t count) {
  return test::run_main_until([&] { return lines_of(path).size() >= count; });
}

TEST(OpenerTest, AddressesOtherThanWebAndMailAreRefused) {
  DesktopOpener opener;
  for (const char* url :
       {"file:///etc/passwd", "javascript:alert(1)", "tessora-sync://login?code=1", "ftp://host/x", "",
        "http://", "https://host/a\nb", "mailto", "httpx://host", " https://host"}) {
    const auto opened = opener.open_url(url);
    ASSERT_FALSE(opened.has_value()) << url;
    EXPECT_EQ(opened.error(), "only http, https and mailto addresses can be opened") << url;
  }
}

// Opens a web and a mail address with a recording program as the default handler of both; 0 when it
// received exactly them, else 1 with the reason on standard error.
int open_with_a_recording_handler() {
  tessora::test::TempDir home("opener-");
  const fs::path log = home.path() / "opened.txt";
  write_file(home.path() / "bin/fake-handler", recording_program(log), true);
  write_file(home.path() / "data/applications/fake-handler.desktop",
             "[Desktop Entry]\nType=Application\nName=Fake handler\nExec=" +
                 (home.path() / "bin/fake-handler").string() +
                 " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n");
  // Names the script as the default for the three schemes; the desktop entry above declares the
  // same schemes and passes the address in place of %u.
  write_file(home.path() / "config/mimeapps.list",
             "[Default Applications]\nx-scheme-handler/http=fake-handler.desktop\n"
             "x-scheme-handler/https=fake-handler.desktop\nx-scheme-handler/mailto=fake-handler.desktop\n");
  ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);

  DesktopOpener opener;
  const std::vector<std::string> urls = {"https://example.test/pricing?x=1&y=2", "HTTP://example.test/home",
                                         "mailto:help@example.test"};
  for (std::size_t i = 0; i < urls.size(); ++i) {
    if (auto opened = opener.open_url(urls[i]); !opened) {
      std::cerr << "not opened: " << urls[i] << ": " << opened.error() << "\n";
      return 1;
    }
    // Waits for one more line per address, which keeps the runs of the script apart and the log in
    // the order of `urls`.
    if (!wait_for_lines(log, i + 1)) {
      std::cerr << "the handler did not get " << urls[i] << "\n";
      return 1;
    }
  }
  // The scheme of the second is handed on in lower case.
  const std::vector<std::string> want = {"https://example.test/pricing?x=1&y=2", "http://example.test/home",
                                         "mailto:help@example.test"};
  if (const auto opened = lines_of(log); opened != want) {
    std::cerr << "the handler got:";
    for (const auto& line : opened) std::cerr << " [" << line << "]";
    std::cerr << "\n";
    return 1;
  }
  return 0;
}

TEST(OpenerTest, WebAndMailAddressesReachTheDefaultHandler) {
  // GLib reads the XDG folders once per process, and other tests of this program may have made it do so
  // already: the handler is looked up in a new process of this program that runs only this test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child's exit code is the verdict: 0 passes, 1 fails with the reason on its standard error.
  // The empty pattern accepts whatever was printed.
  EXPECT_EXIT(std::exit(open_with_a_recording_handler()), testing::ExitedWithCode(0), "");
}

TEST(OpenerTest, RevealAsksTheFileManagerToShowTheFileUri) {
  tessora::test::TempDir dir("opener-");
  const fs::path item = dir.path() / "my file ü.txt";
  write_file(item, "x");
  std::mutex mutex;
  std::vector<std::string> shown;
  test::FakeBusService manager("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                               kFileManagerXml,
                               [&](const std::string& method, GVariant* parameters) -> GVariant* {
                                 if (method != "ShowItems") return nullptr;
                                 // The `as` format allocates an iterator that has to be freed
                                 // after the loop. The strings it lends belong to `parameters`, so
                                 // they are copied into the list.
                                 GVariantIter* uris = nullptr;
                                 g_variant_get(parameters, "(ass)", &uris, nullptr);
                                 std::lock_guard lock(mutex);
                                 for (const gchar* uri = nullptr; g_variant_iter_loop(uris, "&s", &uri);) {
                                   shown.emplace_back(uri);
                                 }
                                 g_variant_iter_free(uris);
                                 return nullptr;
                               });
  ASSERT_TRUE(manager.ready());
  DesktopOpener opener;
  ASSERT_TRUE(opener.reveal_item(item).has_value());
  // The list is read without waiting, so the test relies on the file manager having handled the
  // call by the time reveal_item returns.
  std::lock_guard lock(mutex);
  // The space becomes %20, and ü becomes its two UTF-8 bytes, %C3%BC.
  EXPECT_EQ(shown, std::vector<std::string>{"file://" + dir.path().string() + "/my%20file%20%C3%BC.txt"});
}

TEST(OpenerTest, WithoutAFileManagerTheFolderGoesToXdgOpenAsOneArgument) {
  tessora::test::TempDir dir("opener-");
  // Were this name put through a shell, the part in `$(...)` would run and create a file called
  // pwned.
  const fs::path folder = dir.path() / "a b;$(touch pwned)";
  write_file(folder / "item.txt", "x");
  const fs::path log = dir.path() / "xdg-open.txt";
  write_file(dir.path() / "bin/xdg-open", recording_program(log), true);
  // The script's folder comes first, so it is found ahead of an installed xdg-open; the rest of
  // the path stays because the script needs cat and mv.
  const std::string path =
      (dir.path() / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  ::setenv("PATH", path.c_str(), 1);

  DesktopOpener opener;
  ASSERT_TRUE(opener.reveal_item(folder / "item.txt").has_value());
  ASSERT_TRUE(wait_for_lines(log, 1));
  // The folder is passed on, not the item in it. The script writes one line per argument, so a
  // single line proves the name was not split at its space or semicolon.
  EXPECT_EQ(lines_of(log),
            std::vector<std::string>{"file://" + dir.path().string() + "/a%20b%3B$(touch%20pwned)"});
  // A command run by mistake could have left its file in the working directory or in the folder
  // itself, so both are checked.
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(folder / "pwned"));
}

TEST(OpenerTest, RevealRefusesRelativeAndMissingPaths) {
  tessora::test::TempDir dir("opener-");
  DesktopOpener opener;
  const struct {
    fs::path path;
    std::string error;
  } cases[] = {
      {"relative/item.txt", "path must be absolute"},
      {dir.path() / "missing.txt", "no such file or folder: " + (dir.path() / "missing.txt").string()},
  };
  // A relative path is refused for its form, while the absolute one passes that check and fails
  // because nothing exists there.
  for (const auto& c : cases) {
    const auto shown = opener.reveal_item(c.path);
    ASSERT_FALSE(shown.has_value()) << c.path;
    EXPECT_EQ(shown.error(), c.error);
  }
}

}  // namespace
}  // namespace tessora::desktop
