// The secret box with the key file in a fresh folder (the Secret Service is not asked: no D-Bus session
// in these tests): round trips, legacy plain values, damaged sealed values, the key file's mode, checks and
// reuse, and the bridge operations.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/temp_dir.hpp"
#include "shell/secret/secret_box.hpp"
#include "shell/secret/secret_operations.hpp"
#include "support/crypto.hpp"

namespace tessora::shell::secret {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The box gets the key file as its one source, so a desktop's Secret Service can't affect a test.
// Each call makes a new box; a second call on the same folder therefore has to take its key from
// the file, which several tests below rely on.
std::shared_ptr<SecretBox> file_box(const fs::path& dir) {
  std::vector<std::unique_ptr<KeySource>> sources;
  sources.push_back(std::make_unique<KeyFileSource>(dir));
  return std::make_shared<SecretBox>(std::move(sources));
}

// lstat looks at the path itself, not at what a link points to. If it fails, the zeroed struct
// gives mode 0 and the failure is recorded with the path.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

TEST(SecretBoxTest, TextsRoundTripInTheSealedForm) {
  TempDir dir;
  auto box = file_box(dir.path());
  // The empty text, multi-byte characters with quotes and a text of 100,000 bytes cover the length
  // and encoding edges.
  for (const std::string& text : {std::string(), std::string("tok-7f3a9c-secret"),
                                  std::string("令牌 ✓ \"q\""), std::string(100'000, 'x')}) {
    SCOPED_TRACE(text.size());
    auto sealed = box->protect(text);
    ASSERT_TRUE(sealed) << sealed.error();
    ASSERT_TRUE(sealed->starts_with("v1:"));
    auto bytes = support::base64_decode(sealed->substr(3));
    ASSERT_TRUE(bytes);
    // Encryption adds no padding, so the size is exact: the 17 bytes of "tok-7f3a9c-secret" give
    // 12 + 17 + 16 = 45, and the empty text gives 28, the shortest valid value.
    EXPECT_EQ(bytes->size(), 12 + text.size() + 16);  // nonce | ciphertext | tag
    // An empty text is found at position 0 of any string, so the search for leaked plain text
    // makes sense only for longer ones.
    if (text.size() > 8) {
      EXPECT_EQ(sealed->find(text), std::string::npos);
    }
    auto again = box->protect(text);
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *sealed);  // a fresh nonce every time
    auto opened = box->unprotect(*sealed);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, text);
  }
}

TEST(SecretBoxTest, ValuesNotInSealedFormPassUnchanged) {
  TempDir dir;
  auto box = file_box(dir.path());
  // Near misses of the prefix: a capital letter, a missing colon and a leading space. Only an
  // exact "v1:" at the very start marks a sealed value; the rest counts as a plain token from
  // before sealing and comes back as it is.
  for (const char* legacy : {"plain-token", "", "V1:abc", "v1", " v1:abc"}) {
    auto opened = box->unprotect(legacy);
    ASSERT_TRUE(opened) << legacy;
    EXPECT_EQ(*opened, legacy);
  }
}

TEST(SecretBoxTest, ADamagedSealedValueIsAnErrorNeverGarbage) {
  TempDir dir;
  TempDir other_dir;
  auto box = file_box(dir.path());
  auto sealed = box->protect("tok-7f3a9c-secret");
  ASSERT_TRUE(sealed);
  const auto bytes = *support::base64_decode(sealed->substr(3));
  // Flips the lowest bit of one byte in a fresh copy, so every value made here differs from the
  // good one in exactly one place and is still valid Base64 of the right length.
  auto flipped = [&](std::size_t at) {
    auto copy = bytes;
    copy[at] ^= 0x01;
    return "v1:" + support::base64_encode(copy);
  };
  // A wrong key and a changed byte share one text, because a failed tag check can't tell them
  // apart.
  const std::string wrong = "Failed to unseal text: wrong key or damaged value";
  struct Case {
    const char* name;
    std::string value;
    std::shared_ptr<SecretBox> box;
    std::string error;
  };
  // The sealed text has 45 bytes: nonce 0 to 11, ciphertext 12 to 28, tag 29 to 44. Cutting one
  // byte leaves 44, enough to reach the tag check, which fails. 27 bytes is one below the minimum
  // of 28 and gets the length error instead. The last row opens an undamaged value with a box over
  // the second folder, which doesn't hold the first folder's key.
  const std::vector<Case> cases = {
      {"nonce changed", flipped(0), box, wrong},
      {"ciphertext changed", flipped(12), box, wrong},
      {"tag changed", flipped(bytes.size() - 1), box, wrong},
      {"cut short", "v1:" + support::base64_encode(std::span(bytes).first(bytes.size() - 1)), box, wrong},
      {"too short", "v1:" + support::base64_encode(std::span(bytes).first(27)), box,
       "Failed to unseal text: too short"},
      {"not Base64", "v1:@@@@", box, "Failed to unseal text: not Base64"},
      {"prefix only", "v1:", box, "Failed to unseal text: too short"},
      {"another user's key", *sealed, file_box(other_dir.path()), wrong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = c.box->unprotect(c.value);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.error);
  }
}

TEST(SecretBoxTest, TheKeyFileIsPrivateAndReusedByLaterBoxes) {
  TempDir dir;
  // This box is gone at the end of the statement, so what later boxes know of the key comes from
  // the folder.
  auto sealed = file_box(dir.path())->protect("tok");
  ASSERT_TRUE(sealed);
  const fs::path key = dir.path() / KeyFileSource::kFileName;
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(fs::file_size(key), 32u);
  std::vector<std::string> names;
  // Comparing the whole listing, not just looking for the key file, also catches leftovers under
  // names this test doesn't know.
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{KeyFileSource::kFileName});  // no temporary left

  auto opened = file_box(dir.path())->unprotect(*sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "tok");
}

TEST(SecretBoxTest, AKeyFileThatIsNotPrivateOrNotAKeyIsRefused) {
  struct Case {
    const char* name;
    // Receives the path of a good key file and breaks it in one respect, so the refusal can have
    // only that cause.
    std::function<void(const fs::path& key)> spoil;
    std::string reason;
  };
  // The lengths miss by one on each side: 33 bytes after the append, 31 after the resize.
  const std::vector<Case> cases = {
      {"readable by the group", [](const fs::path& key) { fs::permissions(key, fs::perms(0640)); },
       "accessible by other users (mode 0640)"},
      {"readable by everyone", [](const fs::path& key) { fs::permissions(key, fs::perms(0644)); },
       "accessible by other users (mode 0644)"},
      {"too long", [](const fs::path& key) { std::ofstream(key, std::ios::app) << "x"; },
       "not a key of 32 bytes"},
      {"too short", [](const fs::path& key) { fs::resize_file(key, 31); }, "not a key of 32 bytes"},
      {"a symbolic link",
       [](const fs::path& key) {
         // The link leads to a valid key with the right mode, so the refusal must come from
         // looking at the link itself.
         fs::rename(key, key.string() + ".real");
         fs::create_symlink(key.string() + ".real", key);
       },
       "is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Creates the good key file that spoil then damages.
    ASSERT_TRUE(file_box(dir.path())->protect("tok"));
    const fs::path key = dir.path() / KeyFileSource::kFileName;
    c.spoil(key);
    // A fresh box has to go through the spoiled file. It must report the fault and not put a new
    // key in its place, since values sealed with the old key could then no longer be opened.
    auto sealed = file_box(dir.path())->protect("tok");
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error(), "Key file \"" + key.string() + "\": " + c.reason);
  }
}

TEST(SecretBoxTest, WithoutASessionBusTheUserBoxUsesTheKeyFile) {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("XDG_RUNTIME_DIR");
  // Both variables had to go, because a bus client may also look for the session bus under
  // XDG_RUNTIME_DIR. They stay unset for the rest of the process.
  SecretServiceKeySource service;
  auto none = service.key();
  // Three outcomes are possible: an error, success without a key, and a key. No bus is the second
  // one, which lets the box go on to its next source.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  TempDir dir;
  auto box = SecretBox::for_user(dir.path());
  auto sealed = box->protect("tok");
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_TRUE(fs::exists(dir.path() / KeyFileSource::kFileName));
  // A box that knows only the key file opens the value, which proves that the user box sealed with
  // that file's key.
  auto opened = file_box(dir.path())->unprotect(*sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "tok");
}

// A private D-Bus session bus without a Secret Service on it, stopped by pid.
class PrivateBus {
 public:
  // Starts the daemon with its standard output on a pipe and reads the address it prints there.
  // Any failure leaves the address empty, which the test checks for.
  PrivateBus() {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // With --nofork the spawned pid stays the daemon's own, so the destructor signals the right
    // process.
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr};
    // posix_spawnp returns its error and may leave the pid undefined, hence the reset to -1 on
    // failure.
    if (::posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, const_cast<char* const*>(argv), environ) !=
        0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The parent's write end is closed by now, so a daemon that ends early gives end of file here
    // instead of a read that waits forever. The address ends at the newline.
    char c = 0;
    while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(out[0]);
  }
  // The guard matters: kill with pid -1 would signal every process the user may signal. waitpid
  // then reaps the child so that no zombie is left.
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would signal and reap the same pid twice.
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  [[nodiscard]] const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

TEST(SecretBoxTest, ABusWithoutASecretServiceFallsBackToTheKeyFile) {
  // Declared first and so destroyed last: the daemon outlives the key source that talks to it.
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  SecretServiceKeySource service(std::chrono::seconds(20));
  auto none = service.key();
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->has_value());

  TempDir dir;
  auto sealed = SecretBox::for_user(dir.path())->protect("tok");
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_TRUE(fs::exists(dir.path() / KeyFileSource::kFileName));
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TEST(SecretBoxTest, TheTokenUnsealerOpensSealedTokens) {
  TempDir dir;
  auto box = file_box(dir.path());
  const upload::TokenUnsealer unsealer = token_unsealer(box);
  auto sealed = box->protect("tok-1");
  ASSERT_TRUE(sealed);
  auto opened = unsealer(*sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "tok-1");
  // "AAAA" decodes to three bytes, far below the minimum of 28, so the unsealer returns an error
  // and no token.
  EXPECT_FALSE(unsealer("v1:AAAA"));
}

TEST(SecretOperationsTest, ProtectAndUnprotectAnswerPerTheContract) {
  TempDir dir;
  bridge::OperationTable table;
  add_secret_operations(table, file_box(dir.path()));
  auto call = [&](const std::string& name, const std::string& body) {
    return table.at(name)(bridge::Request{name, {}, body});
  };
  const bridge::Reply sealed = call("shell.secret.protect", R"({"text":"tok \"x\""})");
  ASSERT_EQ(sealed.status, 200);
  ASSERT_TRUE(sealed.body.starts_with("\"v1:"));
  // The reply body is already a quoted JSON string, so it goes into the next request as it stands.
  const bridge::Reply opened = call("shell.secret.unprotect", R"({"text":)" + sealed.body + "}");
  EXPECT_EQ(opened.status, 200);
  EXPECT_EQ(opened.body, R"("tok \"x\"")");

  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string reply;
  };
  // A plain legacy value is a success and passes through. Failures answer 400 with the error text
  // as a JSON string, and a missing argument is named together with its command.
  const std::vector<Case> cases = {
      {"shell.secret.unprotect", R"({"text":"legacy"})", 200, R"("legacy")"},
      {"shell.secret.unprotect", R"({"text":"v1:AAAA"})", 400, R"("Failed to unseal text: too short")"},
      {"shell.secret.protect", "{}", 400,
       R"("invalid args `text` for command `shell.secret.protect`: missing field `text`")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const bridge::Reply reply = call(c.name, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.reply);
  }
}

}  // namespace
}  // namespace tessora::shell::secret
