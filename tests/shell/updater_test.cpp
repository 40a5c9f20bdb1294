/*
 * Drives the updater through its three steps against a loopback HTTP server and a temporary
 * folder: a check reads the manifest, a download fetches and verifies the package, and an install
 * replaces the program's file. The steps must run in that order on one Updater, which carries the
 * offer and the downloaded file from call to call; a step taken too early reports that it has
 * nothing to work on. Tests script the server by request path, then compare error texts, folder
 * contents and the program's bytes. Small shell scripts serve as packages, so an installed one can
 * be run. The malformed-signature test needs no server and also runs in builds without test hooks,
 * where the others skip.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/temp_dir.hpp"
#include "common/test_http_server.hpp"
#include "minisign_signer.hpp"
#include "ops_call.hpp"
#include "shell/updater/install.hpp"
#include "shell/updater/minisign.hpp"
#include "shell/updater/updater.hpp"
#include "shell/updater/updater_operations.hpp"
#include "support/build_config.hpp"
#include "support/json.hpp"

namespace tessora::shell::updater {
namespace {

namespace fs = std::filesystem;
using tessora::test::ScriptedReply;
using tessora::test::TempDir;
using tessora::test::TestHttpServer;
using test::flip_in_line;
using test::TestSigner;

// These are keys into the fixture's reply map and are matched against the whole request target, so
// they must keep the leading slash and carry no query.
constexpr std::string_view kManifestPath = "/public/tessora-updater/oversea/latest.json";
constexpr std::string_view kPackagePath = "/packages/tessora-sync";

// A file that cannot be opened reads as an empty string, so a missing program shows up as a failed
// comparison and not as an exception.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the whole content and then sets the mode. The default mode leaves the file without an
// execute bit, so a program that has to run needs owner_all.
void write_file(const fs::path& path, std::string_view text,
                fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  // The stream is a temporary that closes at the end of this statement, so the text is on file
  // before the mode changes.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, mode);
}

// A folder that does not exist gives an empty list, so an emptiness check passes whether the
// folder was left empty or was not created. The order of entries is unspecified, which is why the
// tests compare with at most one name.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
  return names;
}

// A program standing in for the real one: writes its name and arguments into the file named by $1.
std::string program_script(std::string_view name) {
  // $* includes $1, so the output names its own target: the script "new" run with /tmp/a writes
  // "new /tmp/a" and a line end into /tmp/a.
  return "#!/bin/sh\necho \"" + std::string(name) + " $*\" > \"$1\"\n";
}

// Builds a manifest with one platform entry. The signature file spans several lines and goes in
// whole, as Base64 inside one JSON string. Passing another platform makes a well-formed manifest
// with nothing for this machine.
std::string manifest(std::string_view version, const std::string& url, std::string_view signature_file,
                     std::string_view platform = platform_key()) {
  json::Writer w;
  w.begin_object()
      .key("version")
      .string(version)
      .key("notes")
      .string("<b>faster</b> uploads")
      .key("pub_date")
      .string("2026-12-01T08:00:00Z")
      .key("platforms")
      .begin_object()
      .key(platform)
      .begin_object()
      .key("url")
      .string(url)
      .key("signature")
      .string(support::base64_encode(signature_file))
      .end_object()
      .end_object()
      .end_object();
  return w.take();
}

// A manifest server on loopback: the manifest and the package it names, replaceable per test.
class UpdaterTest : public ::testing::Test {
 protected:
  // The handler uses mutex_ and replies_ through this, so server_ has to stay the last member: it
  // is then built after them and destroyed before them. A path without a reply gets a 404.
  UpdaterTest()
      : server_([this](const tessora::test::RecordedRequest& r) {
          std::lock_guard lock(mutex_);
          auto it = replies_.find(r.target);
          return it == replies_.end() ? ScriptedReply::with_status(404) : it->second;
        }) {
    // The program gets a folder of its own, so listing that folder reveals a staging copy left
    // behind by an install.
    fs::create_directories(root_.path() / "bin");
    program_ = root_.path() / "bin" / "tessora-sync";
    write_file(program_, program_script("old"), fs::perms::owner_all);
  }

  // Replaces an earlier reply for the same path, under the lock the handler takes, so a test may
  // change what is served between two calls on the same Updater.
  void serve(std::string_view path, ScriptedReply reply) {
    std::lock_guard lock(mutex_);
    replies_[std::string(path)] = std::move(reply);
  }
  void serve(std::string_view path, std::string body) {
    serve(path, ScriptedReply::with_status(200, std::move(body)));
  }
  // The manifest of `version` for `package`, signed by `signature_file`.
  void offer(std::string_view version, std::string package, std::string_view signature_file) {
    // Both paths are overwritten here, so a test that wants a special package reply must call
    // serve after offer.
    serve(kManifestPath, manifest(version, server_.url(std::string(kPackagePath)), signature_file));
    serve(kPackagePath, std::move(package));
  }

  // Each call builds a new set from the same fixture values, so options().download_dir names the
  // folder an Updater made earlier is using, and a test can change its own copy freely.
  [[nodiscard]] UpdaterOptions options() const {
    UpdaterOptions o;
    o.endpoints = {server_.url(std::string(kManifestPath))};
    o.pubkey = signer_.public_key_base64();
    // The result is dereferenced directly, so kVersion has to parse as a semantic version. The
    // fixed versions in the tests also depend on it: 0.3.9 must not count as newer and 0.3.10
    // must.
    o.current_version = *app_config::parse_semver(app_config::kVersion);
    o.download_dir = root_.path() / "cache" / "updates";
    o.program = program_;
    o.allow_loopback_http = true;
    return o;
  }

  TempDir root_{"tessora-updater-"};
  TestSigner signer_;
  fs::path program_;
  std::mutex mutex_;
  std::map<std::string, ScriptedReply> replies_;
  TestHttpServer server_;
};

// The result has two layers: the outer one holds an error if the check failed, the inner one is
// empty if the check worked but found nothing newer. Rows that offer nothing must still be
// successful checks.
TEST_F(UpdaterTest, OffersOnlyAVersionNewerThanTheRunningOne) {
  if (!build::kTestHooks) GTEST_SKIP() << "loopback manifests need a test-hook build";
  const std::string package = program_script("new");
  struct Case {
    std::string version;
    bool offered;
  };
  // The versions sit around the running one. 0.3.10 must beat 0.3.9, which a text comparison would
  // get wrong because "1" sorts before "9", and 0.3.9-rc.1 is a pre-release that ranks below
  // 0.3.9.
  for (const Case& c : {Case{"0.3.8", false}, Case{"0.3.9", false}, Case{"0.3.10", true}, Case{"0.4.0", true},
                        Case{"0.3.9-rc.1", false}}) {
    offer(c.version, package, signer_.sign(package));
    Updater updater(options());
    auto found = updater.check();
    ASSERT_TRUE(found.has_value()) << c.version << ": " << found.error();
    ASSERT_EQ(found->has_value(), c.offered) << c.version;
    if (c.offered) {
      EXPECT_EQ((*found)->version, c.version);
      EXPECT_EQ((*found)->date, "2026-12-01T08:00:00Z");
      EXPECT_EQ((*found)->body, "<b>faster</b> uploads");
    } else {
      // A check without an offer must leave nothing for a later download to pick up.
      EXPECT_EQ(updater.download({}).error(), "no update to download") << c.version;
    }
  }
}

// Each row breaks one thing, either in the options or in the manifest, and leaves the rest good,
// so the error can be traced to that one change.
TEST_F(UpdaterTest, ACheckRefusesWhatItCannotTrust) {
  if (!build::kTestHooks) GTEST_SKIP() << "loopback manifests need a test-hook build";
  const std::string package = program_script("new");
  const std::string signature = signer_.sign(package);
  struct Case {
    std::string name;
    std::function<void(UpdaterOptions&)> change;
    std::string manifest;  // empty: a good one
    std::string error;     // start of the failure text
  };
  const std::string good_url = server_.url(std::string(kPackagePath));
  // Loopback HTTP stays allowed in the rows naming example.com, which shows that the option admits
  // loopback addresses and not plain HTTP in general, for the manifest and for the package alike.
  const std::vector<Case> cases = {
      {"no key", [](UpdaterOptions& o) { o.pubkey.clear(); }, "", "no update public key configured"},
      {"bad key", [](UpdaterOptions& o) { o.pubkey = "AAAA"; }, "", "invalid public key: "},
      {"no address", [](UpdaterOptions& o) { o.endpoints.clear(); }, "",
       "no update manifest address configured"},
      {"plain http", [](UpdaterOptions& o) { o.allow_loopback_http = false; }, "",
       "update address refused (https only): http://127.0.0.1:"},
      {"plain http elsewhere", [](UpdaterOptions& o) { o.endpoints = {"http://example.com/latest.json"}; },
       "", "update address refused (https only): http://example.com/latest.json"},
      {"package over plain http",
       {},
       manifest("0.3.10", "http://example.com/pkg", signature),
       "update address refused (https only): http://example.com/pkg"},
      {"not JSON", {}, "<html>", "invalid update manifest: "},
      {"no version", {}, R"({"platforms":{}})", "invalid update manifest: no version text"},
      {"bad version", {}, R"({"version":"v0.3.10"})", "invalid update manifest: version \"v0.3.10\""},
      {"signature not Base64",
       {},
       R"({"version":"0.3.10","platforms":{")" + std::string(platform_key()) +
           R"(":{"url":"x","signature":"*"}}})",
       "invalid update manifest: signature of platform "},
      {"other platform only",
       {},
       manifest("0.3.10", good_url, signature, "linux-riscv64"),
       "the update manifest has no package for " + std::string(platform_key())},
  };
  for (const Case& c : cases) {
    serve(kManifestPath, c.manifest.empty() ? manifest("0.3.10", good_url, signature) : c.manifest);
    UpdaterOptions o = options();
    // Rows that change only the manifest leave this function empty, and calling an empty
    // std::function throws.
    if (c.change) c.change(o);
    Updater updater(std::move(o));
    auto found = updater.check();
    ASSERT_FALSE(found.has_value()) << c.name;
    // Just the start is compared, because some messages go on with details such as the server's
    // port.
    EXPECT_TRUE(found.error().starts_with(c.error)) << c.name << ": " << found.error();
    EXPECT_EQ(updater.download({}).error(), "no update to download") << c.name;
  }
  // A missing manifest is an error of its own and must not read as "no update available".
  serve(kManifestPath, ScriptedReply::with_status(404));
  Updater updater(options());
  EXPECT_EQ(updater.check().error(), "update manifest request failed: 404 Not Found");
}

// Every kind of tampering ends the download with its reason, and nothing of the package stays behind.
TEST_F(UpdaterTest, TamperedPackagesAreRefusedWithTheirReason) {
  if (!build::kTestHooks) GTEST_SKIP() << "loopback manifests need a test-hook build";
  const std::string package = program_script("new");
  std::string tampered = package;
  // Flips the lowest bit of one byte and keeps the length. Index 10 is the first byte after the
  // "#!/bin/sh" line, so "echo" becomes "dcho" and only the signature can reveal the change.
  tampered[10] ^= 1;
  // A second signer with its own key and key id, used to tell a foreign key from a foreign id.
  const TestSigner other({9, 9, 9, 9, 9, 9, 9, 9});
  const std::string good = signer_.sign(package);
  const std::string mismatch =
      "signature key id 0909090909090909 does not match the public key 0807060504030201";
  struct Case {
    std::string name;
    std::string package;
    std::string signature;
    std::string reason;  // empty: accepted
  };
  std::string new_comment = good;
  // Both texts are 11 characters long, so the file keeps its shape and its Base64 lines. The
  // trusted comment is covered by the second signature, which no longer matches.
  new_comment.replace(new_comment.find("timestamp:1"), 11, "timestamp:2");
  std::string new_untrusted = good;
  // No signature covers the first line, so this file must still be accepted. The "untrusted
  // comment: " prefix stays because the parser insists on it.
  new_untrusted.replace(0, good.find('\n'), "untrusted comment: anything at all");
  const std::vector<Case> cases = {
      {"untouched", package, good, ""},
      {"untouched legacy form", package, signer_.sign(package, "timestamp:1", false), ""},
      {"untrusted comment changed", package, new_untrusted, ""},
      {"file byte", tampered, good, "signature does not verify against the public key"},
      {"file byte, legacy form", tampered, signer_.sign(package, "timestamp:1", false),
       "signature does not verify against the public key"},
      {"signature byte", package, flip_in_line(good, 1, 20),
       "signature does not verify against the public key"},
      {"algorithm byte", package, flip_in_line(good, 1, 1),
       "invalid signature: unsupported signature algorithm"},
      {"trusted comment", package, new_comment, "trusted comment signature does not verify"},
      {"global signature byte", package, flip_in_line(good, 3, 5),
       "trusted comment signature does not verify"},
      {"key id", package, signer_.sign_claiming(package, other.key_id()), mismatch},
      {"wrong key", package, other.sign(package), mismatch},
      {"wrong key claiming the right id", package, other.sign_claiming(package, signer_.key_id()),
       "signature does not verify against the public key"},
  };
  for (const Case& c : cases) {
    offer("0.3.10", c.package, c.signature);
    Updater updater(options());
    // The check passes in every row, even with a broken signature, because signature contents are
    // first judged by the download.
    ASSERT_TRUE(updater.check().value().has_value()) << c.name;
    auto done = updater.download({});
    const fs::path kept = options().download_dir / "tessora-sync-0.3.10";
    if (c.reason.empty()) {
      ASSERT_TRUE(done.has_value()) << c.name << ": " << done.error();
      EXPECT_EQ(names_in(options().download_dir), std::vector<std::string>{"tessora-sync-0.3.10"}) << c.name;
      // Kept, but not runnable until the install checked its copy.
      EXPECT_EQ(fs::status(kept).permissions() & fs::perms::owner_exec, fs::perms::none) << c.name;
      // The rows share one download folder, so an accepted package has to go before the next row
      // lists the folder.
      fs::remove(kept);
      continue;
    }
    ASSERT_FALSE(done.has_value()) << c.name;
    // A signature file that cannot be parsed reports its own error, while a readable one that
    // fails verification gets the package prefix.
    const std::string prefix = c.reason.starts_with("invalid signature") ? "" : "update package refused: ";
    EXPECT_EQ(done.error(), prefix + c.reason) << c.name;
    EXPECT_TRUE(names_in(options().download_dir).empty()) << c.name;
    // A refused download must not count as a downloaded one, so the install has nothing to take
    // and the old program stays.
    EXPECT_EQ(updater.install().error(), "no downloaded update to install") << c.name;
    EXPECT_EQ(read_file(program_), program_script("old")) << c.name;
  }
}

TEST(MinisignTest, MalformedFilesAreRefused) {
  const TestSigner signer;
  const std::string good = signer.sign("data");
  const std::string key = signer.public_key_file();
  struct Case {
    std::string name;
    std::string text;
    bool is_key;
    std::string error;
  };
  // For the three-line row, the search starts before the final line end, finds the one that closes
  // line three and cuts after it, leaving three complete lines. "RUQA" is valid Base64 but yields
  // 3 bytes instead of 74, so it reaches the length test.
  const std::vector<Case> cases = {
      {"empty signature", "", false, "invalid signature: expected four lines"},
      {"three lines", good.substr(0, good.rfind('\n', good.size() - 2) + 1), false,
       "invalid signature: expected four lines"},
      {"no untrusted comment", "x" + good, false,
       "invalid signature: the first line is not an untrusted comment"},
      {"signature line not Base64", "untrusted comment: a\n!!!!\ntrusted comment: b\nAAAA\n", false,
       "invalid signature: invalid Base64 character at position 1"},
      {"short signature line", "untrusted comment: a\nRUQA\ntrusted comment: b\nAAAA\n", false,
       "invalid signature: the signature line does not hold 74 bytes"},
      {"key without comment", key.substr(key.find('\n') + 1), true,
       "invalid public key: expected a comment line and a key line"},
      {"secret-key algorithm", "untrusted comment: a\n" + support::base64_encode(std::string(42, 'S')) + "\n",
       true, "invalid public key: unsupported key algorithm"},
  };
  for (const Case& c : cases) {
    // error() may be read without a test only while each row is an input the parser refuses; a
    // valid text does not belong in this table.
    const std::string error = c.is_key ? parse_public_key(c.text).error() : parse_signature(c.text).error();
    EXPECT_EQ(error, c.error) << c.name;
  }
  // Both line-end conventions read the same.
  std::string crlf;
  for (char ch : good) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  // The carriage return must be dropped from the trusted comment as well. If it stayed, the
  // comment would differ from the signed text and both the comparison and the verification below
  // would fail.
  auto parsed = parse_signature(crlf);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->trusted_comment, "timestamp:1 file:pkg");
  EXPECT_TRUE(
      verify(std::span(reinterpret_cast<const std::uint8_t*>("data"), 4), *parse_public_key(key), *parsed));
  EXPECT_EQ(key_id_text(signer.key_id()), "0807060504030201");
}

// The whole road: check, download with progress, install into the temporary root, restart runs the new file.
TEST_F(UpdaterTest, InstallsIntoItsRootAndTheRestartRunsTheNewProgram) {
  if (!build::kTestHooks) GTEST_SKIP() << "loopback manifests need a test-hook build";
  // Large enough for several progress reports.
  const std::string package = program_script("new") + "# " + std::string(300 << 10, 'x') + "\n";
  offer("0.3.10", package, signer_.sign(package));
  Updater updater(options());
  ASSERT_TRUE(updater.check().value().has_value());
  // An offer alone is not enough: install needs a finished download.
  EXPECT_EQ(updater.install().error(), "no downloaded update to install");

  std::vector<Progress> seen;
  auto done = updater.download([&](const Progress& p) { seen.push_back(p); });
  ASSERT_TRUE(done.has_value()) << done.error();
  // The reports start at 0 before any data, then grow strictly, and the last one equals the
  // package size. Three or more prove there was at least one report in between.
  ASSERT_GE(seen.size(), 3U);
  EXPECT_EQ(seen.front().downloaded, 0U);
  EXPECT_EQ(seen.back().downloaded, package.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].total, std::optional<std::uint64_t>(package.size()));
    if (i > 0) {
      EXPECT_GT(seen[i].downloaded, seen[i - 1].downloaded);
    }
  }
  EXPECT_EQ(read_file(program_), program_script("old")) << "nothing installed before install";

  auto installed = updater.install();
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(*installed, program_);
  EXPECT_EQ(read_file(program_), package);
  // The download was kept without an execute bit, so the install is what makes the program
  // runnable.
  EXPECT_NE(fs::status(program_).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(names_in(program_.parent_path()), std::vector<std::string>{"tessora-sync"})
      << "no staging copy left";
  EXPECT_TRUE(names_in(options().download_dir).empty()) << "the package is not kept after install";
  EXPECT_EQ(updater.install().error(), "no downloaded update to install");

  // The restart: the process image replaced by the program's file.
  const fs::path marker = root_.path() / "restarted";
  // exec_program replaces the calling process, so it runs in a child. It comes back only on
  // failure, and _exit(127) then ends the child without running the test program's exit handlers
  // or flushing its copied buffers.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    (void)exec_program(*installed, {marker.string()});
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Read after waitpid, when the script has finished writing. The word "new" shows that the
  // replaced file ran, and the path shows that the argument reached it.
  EXPECT_EQ(read_file(marker), "new " + marker.string() + "\n");
}

TEST_F(UpdaterTest, ACopyChangedAfterTheDownloadIsNotInstalled) {
  if (!build::kTestHooks) GTEST_SKIP() << "loopback manifests need a test-hook build";
  const std::string package = program_script("new");
  offer("0.3.10", package, signer_.sign(package));
  Updater updater(options());
  ASSERT_TRUE(updater.check().value().has_value());
  ASSERT_TRUE(updater.download({}).has_value());
  // The download was verified and accepted, then its file is overwritten. The install therefore
  // has to verify again and cannot rely on the earlier result.
  write_file(options().download_dir / "tessora-sync-0.3.10", program_script("evil"));

  EXPECT_EQ(updater.install().error(),
            "update package refused: signature does not verify against the public key");
  EXPECT_EQ(read_file(program_), program_script("old"));
  EXPECT_EQ(names_in(program_.parent_path()), std::vector<std::string>{"tessora-sync"});
  // A copy that fails verification is deleted, unlike one that merely could not be written into
  // place.
  EXPECT_TRUE(names_in(options().download_dir).empty());
}

// A folder the install cannot write (here: one gone since the download) keeps the download for another try.
TEST_F(UpdaterTest, AnInstallThatCannotWriteKeepsTheDownload) {
  if (!build::kTestHooks) GTEST_SKIP() << "loopback manifests need a test-hook build";
  const std::string package = program_script("new");
  offer("0.3.10", package, signer_.sign(package));
  Updater updater(options());
  ASSERT_TRUE(updater.check().value().has_value());
  ASSERT_TRUE(updater.download({}).has_value());
  const fs::path bin = program_.parent_path();
  // Moving the folder away makes the write fail for root too, whom a read-only mode would not
  // stop.
  fs::rename(bin, root_.path() / "moved");
  const std::string error = updater.install().error();
  EXPECT_TRUE(error.starts_with("cannot write the program folder " + bin.string() + ": ")) << error;
  // The install must not create the missing folder again.
  EXPECT_FALSE(fs::exists(bin));
  EXPECT_EQ(names_in(options().download_dir), std::vector<std::string>{"tessora-sync-0.3.10"});
}

// Where the program's file cannot be replaced (a package installed for all users), the check says so and
// nothing is downloaded: the package manager updates such an installation.
TEST_F(UpdaterTest, AProgramThatCannotBeReplacedIsOfferedButNotDownloaded) {
  if (!build::kTestHooks) GTEST_SKIP() << "loopback manifests need a test-hook build";
  const std::string package = program_script("new");
  offer("0.3.10", package, signer_.sign(package));
  const fs::path locked = root_.path() / "locked";
  fs::create_directories(locked);
  write_file(locked / "tessora-sync", program_script("old"), fs::perms::owner_all);
  // Takes write permission on the folder from everyone while the program file itself stays
  // writable. Replacing a file by another needs write access to its folder, so this is enough to
  // block the update.
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  struct Case {
    std::string name;
    fs::path program;
    bool as_nobody;  // root may write any folder: the read-only one is tried as the user nobody
  };
  const std::vector<Case> cases = {
      {"folder missing", root_.path() / "missing" / "tessora-sync", false},
      {"read-only folder", locked / "tessora-sync", ::geteuid() == 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterOptions o = options();
    o.program = c.program;
    // The server's request list covers the whole test, so this count marks where the current row's
    // requests begin.
    const std::size_t requests_before = server_.requests().size();
    // Bits: 1 check failed, 2 offered as installable, 4 download not refused, 8 refusal text wrong.
    const auto attempt = [&]() -> int {
      Updater updater(o);
      auto found = updater.check();
      if (!found || !*found) return 1;
      int bits = (*found)->installable ? 2 : 0;
      auto done = updater.download({});
      if (done) return bits | 4;
      if (!done.error().starts_with("cannot write the program folder " + c.program.parent_path().string() +
                                    ": ") ||
          !done.error().ends_with("(an installation for all users is updated by its package manager)"))
        bits |= 8;
      return bits;
    };
    int result = 0;
    if (c.as_nobody) {
      // The child must be able to reach the locked folder through the temporary root, so others
      // get read and search rights on top of the existing mode.
      fs::permissions(root_.path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
      // Giving up root cannot be undone, so it happens in a child. The server keeps running in the
      // parent, which therefore also records the child's requests.
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // The group goes first, because after setuid the process no longer has the right to change
        // it. The code 100 lies outside the bit results 0 to 15 and so cannot be mistaken for one.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
        ::_exit(attempt());
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status)) << status;
      result = WEXITSTATUS(status);
      ASSERT_NE(result, 100) << "cannot become the user nobody";
    } else {
      result = attempt();
    }
    EXPECT_EQ(result, 0) << "1 check failed, 2 offered as installable, 4 downloaded, 8 wrong refusal";
    const auto requests = server_.requests();
    // The manifest may be requested, but the refusal must come before any request for the package.
    for (std::size_t i = requests_before; i < requests.size(); ++i) {
      EXPECT_NE(requests[i].target, kPackagePath) << "the package was fetched";
    }
  }
  EXPECT_EQ(read_file(locked / "tessora-sync"), program_script("old"));
  // Write permission returns at the end, because a user other than root could not delete the file
  // inside otherwise.
  fs::permissions(locked, fs::perms::owner_all);
}

// A package download that stops sending ends at the stall limit with its reason and leaves nothing; the
// next download is not refused as "already running".
TEST_F(UpdaterTest, AStalledDownloadEndsAtTheStallLimit) {
  if (!build::kTestHooks) GTEST_SKIP() << "loopback manifests need a test-hook build";
  const std::string package = program_script("new") + "# " + std::string(100 << 10, 'x') + "\n";
  offer("0.3.10", package, signer_.sign(package));
  ScriptedReply stalled = ScriptedReply::with_status(200, package);
  stalled.action = ScriptedReply::Action::HangMidBody;
  // Replaces the normal package reply from offer: same status and body, but the sending stops
  // partway.
  serve(kPackagePath, stalled);
  UpdaterOptions o = options();
  // A short limit keeps the test quick, and it also appears in the expected message as "1 s".
  o.stall_limit = std::chrono::seconds(1);
  Updater updater(std::move(o));
  ASSERT_TRUE(updater.check().value().has_value());
  std::vector<Progress> seen;
  EXPECT_EQ(updater.download([&](const Progress& p) { seen.push_back(p); }).error(),
            "update download stalled: no data for 1 s");
  ASSERT_FALSE(seen.empty()) << "the download had started";
  EXPECT_TRUE(names_in(options().download_dir).empty());

  // The same Updater downloads again without a new check, so the offer has to survive the failed
  // attempt.
  serve(kPackagePath, package);
  auto again = updater.download({});
  ASSERT_TRUE(again.has_value()) << again.error();
  // Pins the default limit, which the shortened option above does not exercise.
  EXPECT_EQ(kDownloadStallLimit, std::chrono::seconds(30));
}

TEST_F(UpdaterTest, ADownloadWithoutAnnouncedLengthReportsNoTotal) {
  if (!build::kTestHooks) GTEST_SKIP() << "loopback manifests need a test-hook build";
  const std::string package = program_script("new");
  serve(kManifestPath, manifest("0.3.10", server_.url(std::string(kPackagePath)), signer_.sign(package)));
  // Chunked: the length is not known when the download starts.
  char size[16];
  // Chunk sizes are written in hexadecimal: this 31-byte package is announced as "1f".
  std::snprintf(size, sizeof size, "%zx", package.size());
  // The body is one chunk holding the whole package, followed by the zero-size chunk that ends it.
  ScriptedReply chunked =
      ScriptedReply::with_status(200, std::string(size) + "\r\n" + package + "\r\n0\r\n\r\n");
  // In HTTP, Transfer-Encoding takes precedence over Content-Length, so the 0 must neither end the
  // body early nor show up as a total.
  chunked.headers = {{"Transfer-Encoding", "chunked"}, {"Content-Length", "0"}};
  serve(kPackagePath, chunked);
  Updater updater(options());
  ASSERT_TRUE(updater.check().value().has_value());
  std::vector<Progress> seen;
  auto done = updater.download([&](const Progress& p) { seen.push_back(p); });
  ASSERT_TRUE(done.has_value()) << done.error();
  ASSERT_FALSE(seen.empty());
  for (const Progress& p : seen) EXPECT_EQ(p.total, std::nullopt);
  // Progress counts the package's own bytes, without the chunk framing around them.
  EXPECT_EQ(seen.back().downloaded, package.size());
}

TEST_F(UpdaterTest, AFailedDownloadLeavesNothing) {
  if (!build::kTestHooks) GTEST_SKIP() << "loopback manifests need a test-hook build";
  const std::string package = program_script("new");
  offer("0.3.10", package, signer_.sign(package));
  // Must follow offer, which would overwrite it. The text "busy" is an error body and must not end
  // up in the folder as a package.
  serve(kPackagePath, ScriptedReply::with_status(503, "busy"));
  Updater updater(options());
  ASSERT_TRUE(updater.check().value().has_value());
  EXPECT_EQ(updater.download({}).error(), "update download failed: 503 Service Unavailable");
  EXPECT_TRUE(names_in(options().download_dir).empty());
}

// Keeps each emitted event and its payload text in order, so a test can compare the exact JSON
// sent to the page. The lock guards the list while events arrive; the test reads it after the
// operation has returned.
class RecordingWebView final : public platform::WebView {
 public:
  std::expected<void, std::string> emit(std::string_view event, const std::string& payload) override {
    std::lock_guard lock(mutex_);
    events.emplace_back(std::string(event), payload);
    return {};
  }
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events;
};

TEST_F(UpdaterTest, TheBridgeOperationsDriveTheUpdater) {
  if (!build::kTestHooks) GTEST_SKIP() << "loopback manifests need a test-hook build";
  using ops::test::call;
  const std::string package = program_script("new");
  offer("0.3.10", package, signer_.sign(package));
  RecordingWebView view;
  bridge::OperationTable table;
  // One Updater serves all the operations, because the download depends on what the check stored
  // in it and the install on what the download stored.
  add_updater_operations(table, std::make_shared<Updater>(options()), view);

  // Errors travel as a JSON string, hence the quotes inside the expected body.
  EXPECT_EQ(call(table, "shell.updater.install").body, "\"no downloaded update to install\"");
  auto checked = call(table, "shell.updater.check");
  EXPECT_EQ(checked.status, 200);
  EXPECT_EQ(checked.body,
            R"({"version":"0.3.10","date":"2026-12-01T08:00:00Z","body":"<b>faster</b> uploads",)"
            R"("installable":true})");
  auto downloaded = call(table, "shell.updater.download");
  EXPECT_EQ(downloaded.status, 200) << downloaded.body;
  // The package is small enough to arrive in one piece, so there are two events: 0 of 31 bytes,
  // then 31 of 31.
  ASSERT_EQ(view.events.size(), 2U);
  const std::string size = std::to_string(package.size());
  EXPECT_EQ(view.events[0], (std::pair<std::string, std::string>{
                                "updater://progress", R"({"downloaded":0,"total":)" + size + "}"}));
  EXPECT_EQ(view.events[1].second, R"({"downloaded":)" + size + R"(,"total":)" + size + "}");
  EXPECT_EQ(call(table, "shell.updater.install").status, 200);
  EXPECT_EQ(read_file(program_), package);

  // Once more in one call, with a newer package.
  const std::string newer = program_script("newer");
  // The Updater still compares with the version given in its options, not with the 0.3.10 it has
  // just installed. The combined operation uses the offer of the check before it, so that check
  // has to run first.
  offer("0.3.11", newer, signer_.sign(newer));
  EXPECT_EQ(call(table, "shell.updater.check").status, 200);
  EXPECT_EQ(call(table, "shell.updater.downloadAndInstall").status, 200);
  EXPECT_EQ(read_file(program_), newer);

  bridge::OperationTable none;
  // Without an Updater the operations are still registered, so a caller gets a clear refusal with
  // status 400 from each of them.
  add_updater_operations(none, nullptr, view);
  for (const char* op : {"shell.updater.check", "shell.updater.download", "shell.updater.install",
                         "shell.updater.downloadAndInstall"}) {
    auto reply = call(none, op);
    EXPECT_EQ(reply.status, 400) << op;
    EXPECT_EQ(reply.body, "\"updater not available\"") << op;
  }
}

}  // namespace
}  // namespace tessora::shell::updater
