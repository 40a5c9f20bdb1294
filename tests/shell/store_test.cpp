// The shell's key-value store on real files in a fresh folder: round trips, the cache shared with the
// core's sign-in reader, file modes, atomic writes when the disk fails, unreadable files and refused names,
// and the bridge operations over it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/temp_dir.hpp"
#include "shell/store/key_value_store.hpp"
#include "shell/store/store_operations.hpp"
#include "upload/transfer/sign_in_store.hpp"

namespace tessora::shell::store {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A text that does not parse is reported with EXPECT, since ASSERT can only return from a void
// function. The caller then goes on with a default Value, so one bad literal fails the test
// without ending the run.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value{};
}

// Binary mode keeps the bytes as they are on disk, so callers can compare whole files. A file that
// cannot be opened reads as an empty text, which fails a comparison with "{}" or with stored JSON.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The mask drops the file type bits and keeps the nine permission bits, so the result compares
// directly with 0600. When stat fails the zeroed struct gives 0, which matches no expected mode.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

// The names are sorted because a directory iterator gives them in no fixed order. Names that begin
// with a dot are listed too, so a hidden temporary file left by a write would show up.
std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Writes values of different JSON kinds through one store, then reads them back through a store
// opened afterwards, which shows that the file carries them and keeps the order of the keys.
TEST(KeyValueStoreTest, ValuesRoundTripThroughTheFileAndAFreshStore) {
  TempDir dir;
  const std::vector<std::pair<std::string, std::string>> values = {
      {"requestToken", R"({"userId":"u-1","orgId":"0","token":"v1:abc","extra":[1,2.5,null]})"},
      {"appLanguage", R"("en")"},
      {"lastSpaceId", "5"},
      {"flag", "false"},
      {"nothing", "null"},
      {"名前", R"("値 \"quoted\"")"},
  };
  {
    // The inner block ends this test's hold on the first store before the folder is opened again
    // below.
    auto store = KeyValueStore::for_directory(dir.path());
    ASSERT_TRUE(store->load("store-oversea.json"));
    for (const auto& [key, text] : values)
      ASSERT_TRUE(store->set("store-oversea.json", key, parse(text))) << key;
    ASSERT_TRUE(store->set("store-oversea.json", "appLanguage", parse(R"("zh")")));  // replaced in place
    // The outer result says whether the operation worked, the inner bool whether the key was
    // there. Removing the same key again is therefore a success that answers false, not an error.
    auto removed = store->remove("store-oversea.json", "flag");
    ASSERT_TRUE(removed);
    EXPECT_TRUE(*removed);
    removed = store->remove("store-oversea.json", "flag");
    ASSERT_TRUE(removed);
    EXPECT_FALSE(*removed);
  }
  auto reopened = KeyValueStore::for_directory(dir.path());
  auto keys = reopened->keys("store-oversea.json");
  ASSERT_TRUE(keys);
  // Keys come back in the order they were first set. "flag" is gone, and "appLanguage" is still
  // second although its value was replaced after the others had been added.
  EXPECT_EQ(*keys,
            (std::vector<std::string>{"requestToken", "appLanguage", "lastSpaceId", "nothing", "名前"}));
  for (const auto& [key, text] : values) {
    // These two no longer hold the value in the table: one was removed, the other is now "zh" and
    // is checked below.
    if (key == "flag" || key == "appLanguage") continue;
    auto got = reopened->get("store-oversea.json", key);
    // A get has three outcomes: an error, no such key, or a value. The entry "nothing" holds a
    // JSON null and must still count as a value, unlike "never-set" further down.
    ASSERT_TRUE(got && got->has_value()) << key;
    // Both sides go through dump, so spacing or escapes in the literal do not matter, while the
    // order and kind of the members do.
    EXPECT_EQ((*got)->dump(), parse(text).dump()) << key;
  }
  auto language = reopened->get("store-oversea.json", "appLanguage");
  ASSERT_TRUE(language && language->has_value());
  EXPECT_EQ((*language)->as_string(), "zh");
  auto absent = reopened->get("store-oversea.json", "never-set");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  // Clearing empties the object but leaves the file in place, so a later reader finds valid JSON.
  ASSERT_TRUE(reopened->clear("store-oversea.json"));
  EXPECT_EQ(file_text(dir.path() / "store-oversea.json"), "{}");
}

// The shell writes the sign-in entry and the core's reader looks it up in the same object, so a
// change made on one side must be seen on the other with no reload between them.
TEST(KeyValueStoreTest, OneStorePerDirectorySharedWithTheCoreReader) {
  TempDir dir;
  auto store = KeyValueStore::for_directory(dir.path());
  // The second path is the same folder spelled with a "." and a trailing slash. Two store objects
  // for one folder would each have their own view of the files, so the spelling must not matter.
  EXPECT_EQ(store, KeyValueStore::for_directory(dir.path() / "." / ""));
  // The store is handed to the core as a StoreFiles, the interface that load_sts_config reads
  // through.
  std::shared_ptr<upload::StoreFiles> reader = store;

  // Reading before anything is set makes the later success meaningful: the earlier miss must not
  // be remembered once the entry is written.
  auto before = upload::load_sts_config(*reader, "oversea");
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), "No requestToken found in store");

  ASSERT_TRUE(store->set("store-oversea.json", "requestToken",
                         parse(R"({"userId":"u-7","orgId":"3","token":"plain-token"})")));
  auto after = upload::load_sts_config(*reader, "oversea");
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->user_id, "u-7");
  EXPECT_EQ(after->token, "plain-token");

  // The opposite direction: after a clear the reader must not go on answering from the entry it
  // found a moment ago.
  ASSERT_TRUE(store->clear("store-oversea.json"));
  EXPECT_FALSE(upload::load_sts_config(*reader, "oversea"));
}

TEST(KeyValueStoreTest, FilesAreWrittenWithMode0600) {
  TempDir dir;
  auto store = KeyValueStore::for_directory(dir.path());
  // Loading a name that has no file yet creates it as an empty object, already with the private
  // mode.
  ASSERT_TRUE(store->load("persist-0.json"));
  EXPECT_EQ(file_text(dir.path() / "persist-0.json"), "{}");
  EXPECT_EQ(mode_of(dir.path() / "persist-0.json"), 0600u);

  // A file another program left open to everyone is replaced by a private one at the first write.
  std::ofstream(dir.path() / "store.json") << R"({"a":1})";
  // The mode is set explicitly because the one a new stream gives depends on the process umask.
  fs::permissions(dir.path() / "store.json", fs::perms(0644));
  ASSERT_TRUE(store->set("store.json", "b", parse("2")));
  EXPECT_EQ(mode_of(dir.path() / "store.json"), 0600u);
  // The write merges into what the other program had stored: "a" stays, in front of the new "b".
  EXPECT_EQ(file_text(dir.path() / "store.json"), R"({"a":1,"b":2})");
}

// Each case lets one write succeed, breaks the disk, tries a second write of the same key and
// mends the disk. The file's bytes, the folder's entries and the value read from the store must
// then be those of the first write.
TEST(KeyValueStoreTest, AFailedWriteKeepsTheOldFileAndTheOldValue) {
  struct Case {
    const char* name;
    // The two steps are a pair: mend_disk undoes what break_disk did to the folder or to the whole
    // process, so it has to run before anything else is written.
    std::function<void(const fs::path& dir)> break_disk;
    std::function<void(const fs::path& dir)> mend_disk;
  };
  // The first case lets the write begin and run out of room, the second takes away the folder the
  // write needs. Ignoring SIGXFSZ matters in the first: by default a write past the limit ends the
  // process, while with the signal ignored the call fails with an error the store can report.
  const std::vector<Case> cases = {
      {"file size limit",
       [](const fs::path&) {
         ::signal(SIGXFSZ, SIG_IGN);
         // Only the soft limit drops to 64 bytes. The hard limit stays unlimited, because an
         // unprivileged process that lowered it could not raise it again. The 11 bytes of
         // {"k":"old"} fit, the 4096 characters of the second value do not.
         rlimit limit{64, RLIM_INFINITY};
         ::setrlimit(RLIMIT_FSIZE, &limit);
       },
       [](const fs::path&) {
         // The limit applies to the whole process, so it would also hit files written by later
         // tests if it stayed.
         rlimit limit{RLIM_INFINITY, RLIM_INFINITY};
         ::setrlimit(RLIMIT_FSIZE, &limit);
       }},
      {"directory replaced by a file",
       [](const fs::path& dir) {
         // The folder moves aside with its contents and a plain file takes its name, so a path
         // below it can no longer be opened or created.
         fs::rename(dir, dir.string() + ".moved");
         std::ofstream(dir) << "x";
       },
       [](const fs::path& dir) {
         // The plain file has to go first, since a directory cannot be renamed onto a regular
         // file.
         fs::remove(dir);
         fs::rename(dir.string() + ".moved", dir);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir base;
    // The store's folder is one level below the temporary one, so it can be renamed and put back
    // without touching the folder that TempDir made.
    const fs::path dir = base.path() / "data";
    fs::create_directory(dir);
    auto store = KeyValueStore::for_directory(dir);
    ASSERT_TRUE(store->set("store-oversea.json", "k", parse(R"("old")")));
    // Taken after the first write, so the comparison is with the bytes on disk and not with an
    // assumed layout.
    const std::string before = file_text(dir / "store-oversea.json");

    c.break_disk(dir);
    auto failed = store->set("store-oversea.json", "k", parse('"' + std::string(4096, 'n') + '"'));
    // Mended before the first assertion: a failing ASSERT returns from the test at once and would
    // leave the size limit on for the rest of the process.
    c.mend_disk(dir);

    ASSERT_FALSE(failed);
    // Only the start is compared, since the rest depends on which step failed and how.
    EXPECT_TRUE(failed.error().starts_with("store-oversea.json: cannot be saved: ")) << failed.error();
    EXPECT_EQ(file_text(dir / "store-oversea.json"), before);
    EXPECT_EQ(entries_of(dir), std::vector<std::string>{"store-oversea.json"});  // no temporary left
    // The store must not keep the new value in memory after failing to save it, or it would answer
    // something the file does not hold.
    auto kept = store->get("store-oversea.json", "k");
    ASSERT_TRUE(kept && kept->has_value());
    EXPECT_EQ((*kept)->as_string(), "old");
  }
}

// These files can hold a sign-in token, so the error names the file and a position but none of its
// text. The expected messages are compared whole, which would reveal any quoted content.
TEST(KeyValueStoreTest, AFileThatCannotBeReadFailsLoadWithoutQuotingIt) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string error;
  };
  // The columns follow from the texts. In token=secret the first letter could begin "true" and the
  // second cannot, hence column 2. The cut text is 29 characters long and ends inside a string,
  // hence 29. The FIFO must be refused by its type: opening one for reading normally blocks until
  // a writer comes.
  const std::vector<Case> cases = {
      {"not JSON", [](const fs::path& p) { std::ofstream(p) << "token=secret"; },
       "store-oversea.json: not valid JSON at line 1 column 2"},
      {"cut short", [](const fs::path& p) { std::ofstream(p) << R"({"requestToken":{"token":"sec)"; },
       "store-oversea.json: not valid JSON at line 1 column 29"},
      {"an array", [](const fs::path& p) { std::ofstream(p) << "[1,2]"; },
       "store-oversea.json: not a JSON object"},
      {"empty", [](const fs::path& p) { std::ofstream(p) << ""; },
       "store-oversea.json: not valid JSON at line 1 column 0"},
      {"a directory", [](const fs::path& p) { fs::create_directory(p); },
       "store-oversea.json: not a regular file"},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "store-oversea.json: not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The bad entry is made before the store is opened, as if it had been there from an earlier
    // run.
    c.make(dir.path() / "store-oversea.json");
    auto store = KeyValueStore::for_directory(dir.path());
    auto loaded = store->load("store-oversea.json");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), c.error);
    // A set has to read the file first in order to keep its other keys. If it took an unreadable
    // file for an empty one, it would replace content that might still be recovered by hand.
    auto set = store->set("store-oversea.json", "k", parse("1"));  // nothing written over it
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), c.error);
    // The core's reader passes the store's message on behind its own prefix, so this failure stays
    // distinct from the "No requestToken found in store" of a file that reads well.
    auto core = upload::load_sts_config(*store, "oversea");
    ASSERT_FALSE(core);
    EXPECT_EQ(core.error().message(), "Failed to access store: " + c.error);
  }
}

// File names come from the page, so a name must be a plain one ending in .json. Every refused name
// is tried with load, set, clear and get, and the folders are then listed to show that nothing was
// made or changed.
TEST(KeyValueStoreTest, NamesThatCouldPickAPathAreRefused) {
  // The NUL entry gives its length, 7, because a string built from the literal alone would stop
  // after "a". The last entry is 124 + 5 = 129 characters, made of allowed characters, so its
  // length is what gets it refused.
  const std::vector<std::string> refused = {"",
                                            "../store.json",
                                            "..",
                                            "sub/store.json",
                                            "/etc/passwd.json",
                                            ".hidden.json",
                                            "tasks.db",
                                            "secret-box.key",
                                            "aria2-0.session",
                                            "store.json/",
                                            ".json",
                                            "a b.json",
                                            std::string("a\0.json", 7),
                                            "store\\x.json",
                                            std::string(124, 'a') + ".json"};
  TempDir base;
  const fs::path dir = base.path() / "data";
  fs::create_directory(dir);
  // A file that belongs to something else in the same folder. "tasks.db" is among the refused
  // names, so its content is compared at the end.
  std::ofstream(dir / "tasks.db") << "SQLite format 3";
  auto store = KeyValueStore::for_directory(dir);
  for (const std::string& name : refused) {
    SCOPED_TRACE(name);
    auto loaded = store->load(name);
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().starts_with("Invalid store file name: \"")) << loaded.error();
    EXPECT_FALSE(store->set(name, "k", parse("1")));
    EXPECT_FALSE(store->clear(name));
    EXPECT_FALSE(store->get(name, "k"));
  }
  // The parent is listed as well, because "../store.json" would land there and not in the store's
  // own folder.
  EXPECT_EQ(entries_of(base.path()), std::vector<std::string>{"data"});
  EXPECT_EQ(entries_of(dir), std::vector<std::string>{"tasks.db"});
  EXPECT_EQ(file_text(dir / "tasks.db"), "SQLite format 3");
  // The accepted names show that the rule still lets digits, hyphens and underscores through.
  for (const char* accepted : {"store.json", "store-oversea.json", "persist-12_a.json"}) {
    EXPECT_TRUE(check_file_name(accepted)) << accepted;
  }
}

// A set reads the object, changes it and writes it back. Were two of these to overlap on one file,
// the later write would drop the other's key, and the count at the end would fall short.
TEST(KeyValueStoreTest, ConcurrentWritersLoseNoChange) {
  TempDir dir;
  constexpr int kThreads = 6;
  constexpr int kKeys = 40;
  {
    auto store = KeyValueStore::for_directory(dir.path());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value, since the loop changes it while the thread runs.
      // The rest is held by reference, which works because the threads are joined before the block
      // ends.
      threads.emplace_back([&, t] {
        // Two threads per file, and readers of the same file through the core's seam.
        const std::string file = "persist-" + std::to_string(t % 3) + ".json";
        for (int k = 0; k < kKeys; ++k) {
          // The key holds the thread number, so threads on the same file never write the same key
          // and a missing key can only mean a lost change.
          const std::string key = "t" + std::to_string(t) + "-" + std::to_string(k);
          EXPECT_TRUE(store->set(file, key, parse(std::to_string(k))));
          // A thread must see its own write at once, whatever its neighbour on the same file is
          // doing.
          auto seen = store->read(file, key);
          EXPECT_TRUE(seen && seen->has_value()) << key;
        }
      });
    }
    // Joined before the store goes out of scope and before the files are opened again.
    for (auto& t : threads) t.join();
  }
  auto reopened = KeyValueStore::for_directory(dir.path());
  for (int f = 0; f < 3; ++f) {
    auto keys = reopened->keys("persist-" + std::to_string(f) + ".json");
    ASSERT_TRUE(keys);
    // Threads 0 and 3 share the first file, 1 and 4 the second, 2 and 5 the third: 2 x 40 = 80
    // keys in each.
    EXPECT_EQ(keys->size(), 2u * kKeys);
  }
}

// Calls the registered operations directly, without a router or HTTP, and compares status, type
// and body with what the page expects.
TEST(StoreOperationsTest, TheBridgeOperationsAnswerPerTheContract) {
  TempDir dir;
  bridge::OperationTable table;
  add_store_operations(table, KeyValueStore::for_directory(dir.path()));
  auto call = [&](const std::string& name, const std::string& body) {
    return table.at(name)(bridge::Request{name, {}, body});
  };
  struct Step {
    const char* name;
    std::string body;
    int status;
    std::string reply;
  };
  // The steps run in order on one store and build on each other: the second delete answers false
  // because the first removed the key, and keys is empty because of the clear. A get of a key
  // never set answers null, and a refusal is a 400 whose body is a JSON string.
  const std::vector<Step> steps = {
      {"shell.store.load", R"({"file":"store-oversea.json"})", 200, "null"},
      {"shell.store.get", R"({"file":"store-oversea.json","key":"appLanguage"})", 200, "null"},
      {"shell.store.set", R"({"file":"store-oversea.json","key":"appLanguage","value":"en"})", 200, "null"},
      {"shell.store.set", R"({"file":"store-oversea.json","key":"lastSpaceId","value":{"n":[5]}})", 200,
       "null"},
      {"shell.store.get", R"({"file":"store-oversea.json","key":"appLanguage"})", 200, R"("en")"},
      {"shell.store.keys", R"({"file":"store-oversea.json"})", 200, R"(["appLanguage","lastSpaceId"])"},
      {"shell.store.delete", R"({"file":"store-oversea.json","key":"appLanguage"})", 200, "true"},
      {"shell.store.delete", R"({"file":"store-oversea.json","key":"appLanguage"})", 200, "false"},
      {"shell.store.clear", R"({"file":"store-oversea.json"})", 200, "null"},
      {"shell.store.keys", R"({"file":"store-oversea.json"})", 200, "[]"},
      {"shell.store.load", R"({"file":"../x.json"})", 400, R"("Invalid store file name: \"../x.json\"")"},
      {"shell.store.get", R"({"file":"store.json"})", 400,
       R"("invalid args `key` for command `shell.store.get`: missing field `key`")"},
      {"shell.store.set", R"({"file":"store.json","key":"k"})", 400,
       R"("invalid args `value` for command `shell.store.set`: missing field `value`")"},
      {"shell.store.keys", R"({"file":7})", 400,
       R"("invalid args `file` for command `shell.store.keys`: invalid type: integer `7`, expected a string")"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.name) + " " + s.body);
    const bridge::Reply reply = call(s.name, s.body);
    EXPECT_EQ(reply.status, s.status);
    // Refusals carry the JSON type too, so the page can parse every reply in the table the same
    // way.
    EXPECT_EQ(reply.content_type, bridge::kJsonType);
    EXPECT_EQ(reply.body, s.reply);
  }
}

// A value's JSON text in pieces: stored whole with the last piece (nothing before it), as one set would
// store it; a piece out of order ends its write, and piece 0 starts a write anew.
TEST(StoreOperationsTest, AValueInPiecesIsStoredWithItsLastPiece) {
  TempDir dir;
  bridge::OperationTable table;
  auto kv = KeyValueStore::for_directory(dir.path());
  add_store_operations(table, kv);
  // Sends one piece with its place in the write given by headers. The body is raw text and need
  // not be JSON by itself.
  auto piece = [&](std::string write, int index, bool last, std::string body, std::string key = "persist") {
    std::map<std::string, std::string> headers = {{"content-type", "application/octet-stream"},
                                                  {"store-file", "persist-0.json"},
                                                  {"store-key", key},
                                                  {"store-write", write},
                                                  {"store-index", std::to_string(index)},
                                                  {"store-last", last ? "1" : "0"}};
    return table.at("shell.store.setPiece")(bridge::Request{"shell.store.setPiece", headers, body});
  };
  auto stored = [&](const std::string& key) {
    auto v = kv->get("persist-0.json", key);
    // The bare word cannot be mistaken for a stored value, since a JSON string would be dumped
    // with its quotes.
    return v && v->has_value() ? (*v)->dump() : std::string("absent");
  };
  // The cuts at bytes 10 and 30 fall inside member names, so none of the three pieces is valid
  // JSON alone.
  const std::string text = R"({"uploadTasks":[{"id":"a","name":"名前"}],"totalUploadTasks":3})";
  EXPECT_EQ(piece("w1", 0, false, text.substr(0, 10)).body, "null");
  // The first piece is accepted, yet the key must stay unset until the last one arrives.
  EXPECT_EQ(stored("persist"), "absent");
  EXPECT_EQ(piece("w1", 1, false, text.substr(10, 20)).body, "null");
  EXPECT_EQ(piece("w1", 2, true, text.substr(30)).body, "null");
  EXPECT_EQ(stored("persist"), json::parse(text)->dump());
  // Out of order: refused, and the write is gone (its next piece is refused too).
  EXPECT_EQ(piece("w2", 0, false, "[1,").status, 200);
  // Piece 1 is skipped: the write has received piece 0 only, so index 2 is refused.
  auto skipped = piece("w2", 2, false, "2,");
  EXPECT_EQ(skipped.status, 400);
  EXPECT_EQ(skipped.body, R"("store write w2: piece 2 out of order")");
  EXPECT_EQ(piece("w2", 1, true, "3]").status, 400);
  EXPECT_EQ(stored("persist"), json::parse(text)->dump());
  // A newer write replaces one left unfinished.
  EXPECT_EQ(piece("w3", 0, false, "[1,").status, 200);
  // Same key, new write name: w4 takes the place of w3, whose next piece is then refused although
  // its index is right.
  EXPECT_EQ(piece("w4", 0, false, "[7,").status, 200);
  EXPECT_EQ(piece("w3", 1, true, "2]").status, 400);
  EXPECT_EQ(piece("w4", 1, true, "8]").body, "null");
  EXPECT_EQ(stored("persist"), "[7,8]");
  // Writes of other keys go on side by side.
  EXPECT_EQ(piece("a", 0, false, R"({"x")", "k1").status, 200);
  // A write of one piece is first and last at once. It finishes while write "a" of the other key
  // is still open.
  EXPECT_EQ(piece("b", 0, true, "true", "k2").body, "null");
  EXPECT_EQ(piece("a", 1, true, ":1}", "k1").body, "null");
  EXPECT_EQ(stored("k1"), R"({"x":1})");
  EXPECT_EQ(stored("k2"), "true");
  // Not JSON once joined: refused, the old value stays.
  auto broken = piece("w5", 0, true, "[1,");
  EXPECT_EQ(broken.status, 400);
  EXPECT_TRUE(broken.body.starts_with(R"("store write w5: not a JSON value)")) << broken.body;
  EXPECT_EQ(stored("persist"), "[7,8]");
  // Headers.
  auto missing = table.at("shell.store.setPiece")(bridge::Request{"shell.store.setPiece", {}, "1"});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body,
            R"("invalid args `store-file` for command `shell.store.setPiece`: missing header `store-file`")");
  // The header value is percent-encoded, so it is decoded before the name is checked; the message
  // shows the decoded slash. The name is also checked ahead of the missing write headers, which
  // are not mentioned.
  auto bad_name = table.at("shell.store.setPiece")(
      bridge::Request{"shell.store.setPiece", {{"store-file", "..%2Fx.json"}, {"store-key", "k"}}, "1"});
  EXPECT_EQ(bad_name.body, R"("Invalid store file name: \"../x.json\"")");
}

// A write that names the last write in pieces of its file and key as its base takes ranges of that text
// (offsets in UTF-16 units, as the page counts) among its own pieces: the file holds what a whole write of
// the same text gives, byte for byte; a base not held, a range outside the text or inside a character, or a
// copy without a base refuse the write and leave the stored value.
TEST(StoreOperationsTest, AWriteMayCopyRangesOfTheLastWriteOfItsKey) {
  TempDir dir;
  // A second folder receives the same value through a plain set, to compare the two files byte for
  // byte.
  TempDir whole_dir;
  bridge::OperationTable table;
  auto kv = KeyValueStore::for_directory(dir.path());
  add_store_operations(table, kv);
  auto whole = KeyValueStore::for_directory(whole_dir.path());
  auto piece = [&](std::string write, int index, bool last, std::string body,
                   std::map<std::string, std::string> more = {}, std::string key = "persist") {
    std::map<std::string, std::string> headers = {{"store-file", "persist-0.json"},
                                                  {"store-key", key},
                                                  {"store-write", write},
                                                  {"store-index", std::to_string(index)},
                                                  {"store-last", last ? "1" : "0"}};
    // merge leaves the headers already present as they are, so a caller can add store-base and
    // store-copies but cannot replace the ones above.
    headers.merge(more);
    return table.at("shell.store.setPiece")(bridge::Request{"shell.store.setPiece", headers, body});
  };
  auto file_text = [](const std::filesystem::path& d) {
    std::ifstream in(d / "persist-0.json", std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  };
  auto stored = [&] {
    auto v = kv->get("persist-0.json", "persist");
    return v && v->has_value() ? (*v)->dump() : std::string("absent");
  };
  // 😀 is two UTF-16 units and four bytes; 名 one unit and three bytes.
  const std::string first = R"({"tasks":[{"id":"名前😀"},{"id":"b"}],"done":3,"finished":[1,2]})";
  // The cut at byte 20 falls between two characters: 17 bytes of ASCII, then the three bytes of 名.
  ASSERT_EQ(piece("w1", 0, false, first.substr(0, 20)).body, "null");
  ASSERT_EQ(piece("w1", 1, true, first.substr(20)).body, "null");
  // In units: {"tasks":[{"id":" 0-17, 名前 17-19, 😀 19-21, the "3" 43, the "]" 60, 62 in all.
  const std::string next = R"({"tasks":[{"id":"名前😀"},{"id":"b"}],"done":4,"finished":[1,2,3]})";
  // A copy reads as place in the body, then a range of the base. 0:0-43 puts the base up to the
  // number in front of the body "4", which gives the text as far as "done":4.
  EXPECT_EQ(piece("w2", 0, false, "4", {{"store-base", "w1"}, {"store-copies", "0:0-43"}}).body, "null");
  // Copies do not make the value visible early: until the last piece, the store still answers the
  // base text.
  EXPECT_EQ(stored(), parse(first).dump());
  // The second piece skips unit 43, the old number, and takes 44-60, up to but not including the
  // closing bracket. Its own body then adds the new element and closes the text. The base is named
  // on piece 0 alone.
  EXPECT_EQ(piece("w2", 1, true, ",3]}", {{"store-copies", "0:44-60"}}).body, "null");
  EXPECT_EQ(stored(), parse(next).dump());
  ASSERT_TRUE(whole->set("persist-0.json", "persist", parse(next)));
  EXPECT_EQ(file_text(dir.path()), file_text(whole_dir.path()));
  // The base is now w2; copies in the middle and at the end of a body, and a body of copies only.
  EXPECT_EQ(
      piece("w3", 0, true, "{\"a\":,}", {{"store-base", "w2"}, {"store-copies", "5:9-35,6:36-44"}}).body,
      "null");
  // Units 9-35 are the task list and go in after the colon. Units 36-44 are "done":4 and go in
  // after the comma, which leaves the closing brace of the body at the end.
  EXPECT_EQ(stored(), parse(R"({"a":[{"id":"名前😀"},{"id":"b"}],"done":4})").dump());
  EXPECT_EQ(piece("w4", 0, true, "", {{"store-base", "w3"}, {"store-copies", "0:0-6,0:20-31,0:40-41"}}).body,
            "null");
  // The three ranges share place 0 and are joined in the order given: {"a":[ from 0-6, the second
  // task and the bracket from 20-31, the brace from 40-41.
  EXPECT_EQ(stored(), parse(R"({"a":[{"id":"b"}]})").dump());

  struct Refused {
    const char* what;
    std::map<std::string, std::string> headers;
    std::string body;
    std::string reply;
  };
  // The base for these is w4's text of 18 units, so 0-19 is one too far. Places in the body may
  // repeat but not go back, and w3 is no longer held because w4 was stored after it.
  const std::vector<Refused> refused = {
      {"a base not held", {{"store-base", "w3"}, {"store-copies", "0:0-5"}}, "}", "base w3 not held"},
      {"a copy without a base", {{"store-copies", "0:0-5"}}, "}", "a copy without a base"},
      {"past the base's end",
       {{"store-base", "w4"}, {"store-copies", "0:0-19"}},
       "",
       "copy `0:0-19` out of range"},
      {"from after to", {{"store-base", "w4"}, {"store-copies", "0:5-4"}}, "", "copy `0:5-4` out of range"},
      {"past the body's end",
       {{"store-base", "w4"}, {"store-copies", "2:0-5"}},
       "}",
       "copy `2:0-5` out of range"},
      {"back in the body",
       {{"store-base", "w4"}, {"store-copies", "1:0-1,0:1-2"}},
       "{}",
       "copy `0:1-2` out of range"},
      {"inside a character of the body",
       {{"store-base", "w4"}, {"store-copies", "1:0-1"}},
       "😀",
       "copy `1:0-1` out of range"},
      {"malformed", {{"store-base", "w4"}, {"store-copies", "0:1"}}, "", "malformed copy `0:1`"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.what);
    // Reusing the name w5 is fine, since each call is a piece 0 and starts afresh.
    const bridge::Reply reply = piece("w5", 0, true, r.body, r.headers);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "\"store write w5: " + r.reply + "\"");
    // Still the text of w4, and w4 must also stay usable as the base for the next row.
    EXPECT_EQ(stored(), parse(R"({"a":[{"id":"b"}]})").dump());
  }
  // Inside a character of the base: the last whole write holds 😀 at units 19-21.
  ASSERT_EQ(piece("w6", 0, true, first).body, "null");
  // The range would end at unit 20, between the two halves of 😀, and so would cut its four bytes
  // apart.
  EXPECT_EQ(piece("w7", 0, true, "", {{"store-base", "w6"}, {"store-copies", "0:0-20"}}).body,
            R"("store write w7: copy `0:0-20` out of range")");
  EXPECT_EQ(piece("w7", 0, false, "[", {{"store-base", "w6"}}).body, "null");
  // A base is named with piece 0; naming it again later is refused, even when it is the same one.
  EXPECT_EQ(piece("w7", 1, true, "]", {{"store-base", "w6"}}).body, R"("store write w7: a base on piece 1")");
  // A refused write leaves the base; a deleted key has none.
  EXPECT_EQ(piece("w8", 0, true, "", {{"store-base", "w6"}, {"store-copies", "0:0-62"}}).body, "null");
  EXPECT_EQ(stored(), parse(first).dump());
  EXPECT_EQ(table
                .at("shell.store.delete")(
                    bridge::Request{"shell.store.delete", {}, R"({"file":"persist-0.json","key":"persist"})"})
                .body,
            "true");
  // w8 was the last write stored, but deleting the key dropped it as a base as well.
  EXPECT_EQ(piece("w9", 0, true, "", {{"store-base", "w8"}, {"store-copies", "0:0-62"}}).body,
            R"("store write w9: base w8 not held")");
}

// A text longer than a mark's span of units: offsets found past many marks, after characters of every width.
TEST(StoreOperationsTest, CopiesOfALongBaseTakeTheUnitsAsked) {
  TempDir dir;
  bridge::OperationTable table;
  auto kv = KeyValueStore::for_directory(dir.path());
  add_store_operations(table, kv);
  // Each write here is a single piece, both first and last; only the base and the copies vary.
  auto piece = [&](std::string write, std::string body, std::map<std::string, std::string> more = {}) {
    std::map<std::string, std::string> headers = {{"store-file", "persist-0.json"},
                                                  {"store-key", "persist"},
                                                  {"store-write", write},
                                                  {"store-index", "0"},
                                                  {"store-last", "1"}};
    headers.merge(more);
    return table.at("shell.store.setPiece")(bridge::Request{"shell.store.setPiece", headers, body});
  };
  // Entries "a", "名", "😀" over and over: 5, 5 and 6 units, of 5, 7 and 8 bytes with their comma.
  std::string text = "[";
  std::vector<std::size_t> unit_starts;
  // Starts at 1 for the opening bracket.
  std::size_t units = 1;
  // The number is the entry's length in UTF-16 units with both quotes. Only the emoji needs two
  // units for its character, so a cycle of three entries with commas is 4 + 4 + 5 = 13 units.
  const std::vector<std::pair<std::string, std::size_t>> entries = {
      {"\"a\"", 3}, {"\"名\"", 3}, {"\"😀\"", 4}};
  for (int i = 0; i < 9000; ++i) {
    if (i > 0) {
      text += ',';
      units += 1;
    }
    unit_starts.push_back(units);
    text += entries[i % 3].first;
    units += entries[i % 3].second;
  }
  text += "]";
  ASSERT_EQ(piece("w1", text).body, "null");
  // Entries 8000, 3 and 8999 (the last) copied into a list of their own.
  auto range = [&](std::size_t i) {
    // An entry ends one unit before the next one starts, which leaves out the comma. The last has
    // no successor, and there the running count is its end because the closing bracket was never
    // added to it.
    const std::size_t end = i + 1 < unit_starts.size() ? unit_starts[i + 1] - 1 : units;
    return std::to_string(unit_starts[i]) + "-" + std::to_string(end);
  };
  // The ranges work out to 34667-34671, 14-17 and 38996-39000, placed after the bracket and after
  // each comma of the body. The second goes back in the base, which is allowed: only the places in
  // the body must not go backwards.
  const std::string copies = "1:" + range(8000) + ",2:" + range(3) + ",3:" + range(8999);
  ASSERT_EQ(piece("w2", "[,,]", {{"store-base", "w1"}, {"store-copies", copies}}).body, "null");
  auto v = kv->get("persist-0.json", "persist");
  ASSERT_TRUE(v && v->has_value());
  // Entries 8000 and 8999 both leave remainder 2 when divided by 3 and so are emoji; entry 3 is an
  // "a".
  EXPECT_EQ((*v)->dump(), parse(R"(["😀","a","😀"])").dump());
}

}  // namespace
}  // namespace tessora::shell::store
