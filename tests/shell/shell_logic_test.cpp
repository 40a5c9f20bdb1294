// The shell logic without a display: set-up failures step by step, exit with an engine that never answers,
// the tray's language decisions and the second-instance line.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/thread_pool.hpp>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "aria2/engine_fixture.hpp"
#include "aria2/session_files.hpp"
#include "common/free_port.hpp"
#include "common/temp_dir.hpp"
#include "shell/app/exit.hpp"
#include "shell/app/run.hpp"
#include "shell/app/setup.hpp"
#include "shell/platform/headless.hpp"
#include "shell/tray/language.hpp"
#include "support/log.hpp"
#include "upload/store/database/migrations.hpp"

namespace tessora::shell {
namespace {

using test::TempDir;

// One value answers the data, config, cache and download lookups, the other the log lookup. A test
// makes a lookup fail by assigning an error to either.
struct FakePaths final : platform::Paths {
  std::expected<std::filesystem::path, std::string> data, log;
  std::expected<std::filesystem::path, std::string> app_data_dir() const override { return data; }
  std::expected<std::filesystem::path, std::string> app_config_dir() const override { return data; }
  std::expected<std::filesystem::path, std::string> app_cache_dir() const override { return data; }
  std::expected<std::filesystem::path, std::string> app_log_dir() const override { return log; }
  std::expected<std::filesystem::path, std::string> download_dir() const override { return data; }
};

// Refuses to be built and so ends set-up at the tray step.
struct FailingTray final : platform::Tray {
  std::expected<void, std::string> build(std::string_view) override {
    return std::unexpected(std::string("tray broke"));
  }
  bool exists() const override { return false; }
  std::expected<void, std::string> set_menu(std::string_view) override { return {}; }
};

// Finds no program, so set-up fails where it wants to start the engine.
struct MissingSpawner final : platform::Spawner {
  std::expected<std::filesystem::path, std::string> program_path(std::string_view) const override {
    return std::unexpected(std::string("aria2c is not shipped here"));
  }
};

struct DiscardSink final : upload::EventSink {
  std::expected<void, std::string> emit(std::string_view, const std::string&) override { return {}; }
};

// The ASSERT leaves only this helper, not the calling test. The statement itself is checked with
// EXPECT so that the handle is still closed after a failure.
void exec_sql(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(handle);
  sqlite3_close(handle);
}

// Reads through a connection of its own, so it sees only what the code under test has committed.
std::map<std::string, std::string> status_rows(const std::filesystem::path& db) {
  std::map<std::string, std::string> rows;
  sqlite3* handle = nullptr;
  sqlite3_open(db.c_str(), &handle);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(handle, "SELECT task_id, status FROM task_status", -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) {
    rows[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] =
        reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
  }
  sqlite3_finalize(st);
  sqlite3_close(handle);
  return rows;
}

// Each row breaks one step for real (or through the platform part that owns it); the later steps must not
// run.
TEST(SetupApp, AFailingStepEndsStartUpWithItsText) {
  // In the order in which set-up reaches the steps; the flags in the table below depend on that
  // order.
  enum class Break { LogLookup, Logging, LanguageStore, Tray, DataLookup, SessionFile, Engine, Database };
  struct Case {
    Break breaks;
    std::string text;  // the failure text, or its beginning
    bool logging_started, tray_built, database_line;
  };
  // The three flags show how far the start got, and they only ever turn on from row to row:
  // logging runs from the language store on, the tray exists from the data lookup on, and the
  // database line is printed only in the last row, before the database fails to open. A step moved
  // in set-up shows up here as a wrong flag. Texts that end in a colon and a space are followed by
  // details from the system.
  const std::vector<Case> cases = {
      {Break::LogLookup, "Could not get app log directory", false, false, false},
      {Break::Logging, "logging broke", false, false, false},
      {Break::LanguageStore, "Store file store.json is not a JSON object", true, false, false},
      {Break::Tray, "tray broke", true, false, false},
      {Break::DataLookup, "Could not get app app data directory", true, true, false},
      {Break::SessionFile, "Failed to create aria2.session file: ", true, true, false},
      {Break::Engine, "aria2c is not shipped here", true, true, false},
      {Break::Database, "Database error: ", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir root("tessora-setup-");
    FakePaths paths;
    paths.data = root.path() / "data";
    paths.log = root.path() / "logs";
    // The lookups are broken by a returned error; the store, session file and database cases below
    // are broken on disk.
    if (c.breaks == Break::LogLookup) paths.log = std::unexpected(std::string("no HOME"));
    if (c.breaks == Break::DataLookup) paths.data = std::unexpected(std::string("no HOME"));
    std::filesystem::create_directories(root.path() / "data");
    // Valid JSON, but not an object, so it is the shape check that fails and not the parser.
    if (c.breaks == Break::LanguageStore) std::ofstream(root.path() / "data" / "store.json") << "[1]";
    // The lookup still returns the path, but a plain file sits there, so nothing can be created
    // below it. The remove works because the directory is still empty.
    if (c.breaks == Break::SessionFile) {
      std::filesystem::remove(root.path() / "data");
      std::ofstream(root.path() / "data") << "a file where the directory should be";
    }
    // SQLite can't open a directory as a database file.
    if (c.breaks == Break::Database) std::filesystem::create_directories(root.path() / "data" / "tasks.db");

    platform::HeadlessWindowFactory windows;
    platform::HeadlessTray good_tray;
    FailingTray bad_tray;
    platform::SearchingSpawner spawner;
    MissingSpawner missing;
    // The cast gives both arms the common base type; the two spawner classes are otherwise
    // unrelated and the conditional would not compile. The reference binds to the chosen object
    // without a copy.
    const platform::Spawner& chosen =
        c.breaks == Break::Engine ? static_cast<const platform::Spawner&>(missing) : spawner;
    asio::thread_pool workers(2), blocking(4);
    std::ostringstream out;
    bool logging_started = false;
    app::SetupDeps deps;
    deps.windows = &windows;
    deps.paths = &paths;
    deps.tray = c.breaks == Break::Tray ? static_cast<platform::Tray*>(&bad_tray) : &good_tray;
    deps.app = std::make_shared<app::ShellAppHandle>(paths, chosen);
    // Sets the flag only on success, so it stays false both when the log lookup fails before this
    // call and when logging itself fails.
    deps.start_logging = [&](const std::filesystem::path&) -> std::expected<app::LoggingHandle, std::string> {
      if (c.breaks == Break::Logging) return std::unexpected(std::string("logging broke"));
      logging_started = true;
      return app::LoggingHandle{};
    };
    deps.read_store = app::data_dir_store_reader(root.path() / "data");
    // A fixed locale and an empty environment keep the language and region of the machine out of
    // the result.
    deps.locale = [] { return std::optional<std::string>("en-US"); };
    deps.env = [](std::string_view) { return std::optional<std::string>(); };
    deps.events = std::make_shared<DiscardSink>();
    deps.workers = workers.get_executor();
    deps.blocking = blocking.get_executor();
    deps.out = &out;
    deps.engine_port = test::free_port();
    state::ShellState registry;
    auto result = app::setup_app(deps, registry);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(c.text)) << result.error();
    EXPECT_EQ(logging_started, c.logging_started);
    // In the tray case set-up was given the failing tray, so the good one correctly stays unbuilt.
    EXPECT_EQ(good_tray.exists(), c.tray_built);
    EXPECT_EQ(out.str().find("database_path: ") != std::string::npos, c.database_line) << out.str();
    // A failed start must leave nothing in the registry, not even after the later steps; other
    // code would take an entry there for a running application.
    EXPECT_EQ(registry.app_state(), nullptr);
    EXPECT_FALSE(registry.upload_manager());
    // Waits for work the failed start may have left in the pools while the objects it could refer
    // to are still alive.
    workers.join();
    blocking.join();
  }
}

// The interface's settings file, damaged, is kept aside and read as the defaults; "store.json" still fails.
TEST(SetupApp, ADamagedInterfaceSettingsFileIsKeptAsideAndReadsAsTheDefaults) {
  enum class Damage { Array, NotJson, Directory };
  struct Case {
    const char* name;
    std::string file;
    Damage damage;
    std::string failure;  // empty: read as {}
  };
  // The same damage has two outcomes depending on the file: the interface's file is moved aside
  // and read as an empty object, while store.json gives an error and stays in place.
  const std::vector<Case> cases = {
      {"interface file, an array", "store-oversea.json", Damage::Array, ""},
      {"interface file, not JSON", "store-oversea.json", Damage::NotJson, ""},
      {"interface file, unreadable", "store-oversea.json", Damage::Directory, ""},
      {"store.json, an array", "store.json", Damage::Array, "Store file store.json is not a JSON object"},
      {"store.json, unreadable", "store.json", Damage::Directory, "Failed to read store file store.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("tessora-store-");
    const auto path = dir.path() / c.file;
    // The second text lacks its closing brace, so it doesn't parse. It contains "appLanguage" so
    // that the check on the warning below has something to search for.
    const std::string content = c.damage == Damage::Array ? "[1]" : "{\"appLanguage\": \"en\"";
    if (c.damage == Damage::Directory) {
      // A directory can't be read as a file. The entry inside it shows later that the move kept
      // the contents.
      std::filesystem::create_directories(path / "inside");
    } else {
      std::ofstream(path) << content;
    }
    // The older copy checks that moving aside replaces an existing ".bad" file. It is left out for
    // the directory, because a rename can't put a directory over a plain file.
    if (c.damage != Damage::Directory)
      std::ofstream(dir.path() / (c.file + ".bad")) << "an older damaged copy";
    // Must exist before the reads, since it can only hold what is logged during its life.
    log::CaptureSink logs;
    auto read = app::data_dir_store_reader(dir.path());
    auto value = read(c.file);
    if (!c.failure.empty()) {
      ASSERT_FALSE(value);
      EXPECT_EQ(value.error(), c.failure);
      // For store.json the damaged entry has to stay where it was, and the error alone reports it,
      // without a log line.
      EXPECT_TRUE(std::filesystem::exists(path));
      EXPECT_TRUE(logs.records().empty());
      continue;
    }
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(value->kind(), json::Kind::Object);
    EXPECT_TRUE(value->members().empty());
    EXPECT_FALSE(std::filesystem::exists(path));
    const auto kept = dir.path() / (c.file + ".bad");
    if (c.damage == Damage::Directory) {
      EXPECT_TRUE(std::filesystem::is_directory(kept / "inside"));
    } else {
      std::ifstream in(kept);
      // The current content, not "an older damaged copy", must be in the kept file.
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
    }
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].target, "sync_lib");
    // The warning has to name both the damaged file and the place it was moved to, so that a user
    // can find it.
    EXPECT_NE(records[0].message.find("store-oversea.json"), std::string::npos) << records[0].message;
    EXPECT_NE(records[0].message.find(kept.string()), std::string::npos) << records[0].message;
    EXPECT_EQ(records[0].message.find("appLanguage"), std::string::npos) << "never the content";
    // Read again (set-up reads it twice): the defaults, no second warning.
    auto again = read(c.file);
    // The file has been moved away, so this read also shows that an absent file gives an empty
    // object without a log line.
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->members().empty());
    EXPECT_EQ(logs.records().size(), 1u);
  }
}

TEST(SetupApp, UploadSettingsAreTheFixedOnes) {
  const auto config = app::fixed_upload_config();
  // 8388608 is 8 × 1024 × 1024, and the memory limit 536870912 is 512 × 1024 × 1024. The global
  // limit of 15 chunks is 5 uploads times 3 chunks each, so changing one of these three means
  // looking at the others.
  EXPECT_EQ(config.chunk_size, 8388608u);
  EXPECT_EQ(config.max_concurrent_uploads, 5u);
  EXPECT_EQ(config.max_chunks_per_task, 3u);
  EXPECT_EQ(config.max_global_concurrent_chunks, 15u);
  EXPECT_EQ(config.connection_timeout, 30u);
  EXPECT_EQ(config.memory_limit, 536870912u);
  EXPECT_EQ(config.max_retries, 3u);
  // The fixed values must also pass the configuration's own check.
  EXPECT_TRUE(config.validate());
}

// An engine that accepts connections and never answers: the exit still ends, the rows are paused first.
TEST(ExitHandling, EngineThatNeverAnswersDoesNotHoldTheExit) {
  TempDir dir("tessora-exit-");
  const auto db = dir.path() / "tasks.db";
  // The migrations create the task_status table, so they have to run before the rows are inserted.
  ASSERT_TRUE(upload::database::apply_migrations(db.string(), upload::database::task_database_migrations()));
  const std::string uploading = "0b9f1a52-6d3e-4c1b-9a57-1f2e3d4c5b6a";
  const std::string queued = "5c7e2b10-8f4a-4d2e-b1c3-9e8d7c6b5a40";
  // One row in each state: the exit should pause the running upload and leave the queued one
  // alone.
  exec_sql(db, "INSERT INTO task_status(task_id, status) VALUES ('" + uploading + "', 'Uploading'), ('" +
                   queued + "', 'Queued')");
  auto pool = upload::database::connect_task_database(db.string(), {});
  ASSERT_TRUE(pool);

  asio::io_context io;
  // Port 0 lets the system choose a free port, which the client is given below.
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  // Keeps the accepted sockets open. If they were destroyed, the client would see a closed
  // connection, which is an answer of sorts, and not the silence this test needs.
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> held;
  // The accept blocks in this thread, so the io_context never has to run. Any accept error ends
  // the loop, which is how the test stops it at the end.
  std::jthread accepting([&] {
    for (;;) {
      auto s = std::make_shared<asio::ip::tcp::socket>(io);
      asio::error_code ec;
      silent.accept(*s, ec);
      if (ec) return;
      held.push_back(s);
    }
  });

  auto client = aria2::Aria2Client::create(dir.path() / "aria2-0.session", silent.local_endpoint().port());
  ASSERT_TRUE(client);
  asio::thread_pool engine_pool(2);
  auto app_state = state::AppState::create(std::move(*client), *pool, engine_pool.get_executor());
  ASSERT_TRUE(app_state);
  state::ShellState registry;
  // From here on the exit code can find the state; without it only the request would be logged.
  registry.manage(*app_state);

  log::CaptureSink logs;
  const auto started = std::chrono::steady_clock::now();
  app::on_exit_requested(registry, {app::RunEvent::Kind::ExitRequested, 0});
  // A generous limit for a loaded machine, but one that an exit waiting on the silent engine
  // without end would miss.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));

  const auto rows = status_rows(db);
  EXPECT_EQ(rows.at(uploading), "Paused");
  EXPECT_EQ(rows.at(queued), "Queued");
  const auto messages = logs.messages();
  // The messages were copied into a local vector, so these iterators stay valid. Their order is
  // the order of logging, which the comparison below uses; both must be found first, as a missing
  // line would give the end iterator and a meaningless order.
  const auto exit_line = std::find(messages.begin(), messages.end(), "exit requested, code: Some(0)");
  const auto pass_line =
      std::find(messages.begin(), messages.end(), "Cleaned up incomplete tasks on shutdown");
  ASSERT_NE(exit_line, messages.end());
  ASSERT_NE(pass_line, messages.end());
  EXPECT_LT(exit_line, pass_line);

  ::shutdown(silent.native_handle(), SHUT_RDWR);  // wakes the blocked accept
  // Has to come before the loop below: until the thread has ended, it may still add to the vector.
  accepting.join();
  asio::error_code ec;
  // The overload with an error code doesn't throw for a socket whose other end has already gone.
  for (auto& s : held) s->close(ec);
  engine_pool.join();
}

// The exit waits for the real engine to end after its shutdown request, and stops one that does not, so
// its port is free once the program has gone.
TEST(ExitHandling, TheEngineHasEndedWhenTheExitReturns) {
  struct Case {
    const char* name;
    bool stuck;
    app::ExitLimits limits;
    bool stopped_by_us;
  };
  using std::chrono::milliseconds;
  // The first row has long limits, so a slow machine doesn't turn a normal end into a forced one.
  // In the stuck row the first two limits are short, 500 and 300 ms, because that engine never
  // answers and the test would only wait them out.
  const Case cases[] = {
      {"answers the shutdown", false, {milliseconds(30000), milliseconds(30000), milliseconds(2000)}, false},
      {"stuck (stopped)", true, {milliseconds(500), milliseconds(300), milliseconds(2000)}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("tessora-exit-");
    const auto db = dir.path() / "tasks.db";
    ASSERT_TRUE(
        upload::database::apply_migrations(db.string(), upload::database::task_database_migrations()));
    auto pool = upload::database::connect_task_database(db.string(), {});
    ASSERT_TRUE(pool);
    aria2::test::TestApp app(dir.path() / "data");
    auto session = aria2::aria2_session_path(app, "0");
    ASSERT_TRUE(session);
    auto client = aria2::Aria2Client::create(*session, test::free_port(), aria2::test::test_timings());
    ASSERT_TRUE(client);
    ASSERT_TRUE(aria2::spawn_aria2_sidecar(*client, app));
    // Errors count as "not yet", so the check repeats until the engine really answers. Only then
    // is it certain that the shutdown request, or the freeze below, meets a running engine.
    ASSERT_TRUE(aria2::test::eventually([&] { return client->health_check().value_or(false); }));
    // Taken before the client is moved into the application state; these handles are used after
    // the exit to ask whether the process has ended.
    const auto engines = client->processes();
    ASSERT_EQ(engines.size(), 1u);
    if (c.stuck) {
      // SIGSTOP can't be caught or ignored. The process still exists and holds its port but
      // answers nothing, and a SIGTERM would stay pending while it is stopped, so only SIGKILL
      // ends it in this state.
      ASSERT_EQ(::kill(engines[0]->pid(), SIGSTOP), 0);
    }
    asio::thread_pool engine_pool(2);
    auto app_state = state::AppState::create(std::move(*client), *pool, engine_pool.get_executor());
    ASSERT_TRUE(app_state);

    log::CaptureSink logs;
    // Calls the clean-up directly, because on_exit_requested takes no limits.
    app::shutdown_cleanup_block(**app_state, c.limits);
    EXPECT_FALSE(engines[0]->running()) << "the engine outlived the exit";
    // The client must also have let go of its record of the process.
    EXPECT_TRUE((*app_state)->aria2_client->processes().empty());
    // The line may appear only when the exit had to end the engine itself; after a proper shutdown
    // it would be false.
    EXPECT_EQ(logs.contains("stopping it"), c.stopped_by_us);
    engine_pool.join();
  }
}

TEST(ExitHandling, WithoutAppStateOnlyTheRequestIsLogged) {
  state::ShellState registry;
  log::CaptureSink logs;
  app::on_exit_requested(registry, {app::RunEvent::Kind::ExitRequested, std::nullopt});
  app::on_exit_requested(registry, {app::RunEvent::Kind::Other, std::nullopt});
  // The whole list is compared, which also proves that the second event, of another kind, logs
  // nothing. A missing exit code prints as None, a present one as Some(0) in the test above.
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"exit requested, code: None"});
}

TEST(TrayLanguage, StartUpChoice) {
  struct Case {
    const char* stored;  // JSON text of "appLanguage", or nullptr when absent
    std::optional<std::string> locale;
    bool chinese;
  };
  // A stored string decides without the locale: only the exact "en" means English, so the empty
  // string and "EN" give Chinese even under en-US. With nothing stored the locale decides, where
  // zh-TW gives Chinese, en-US English, and no locale at all Chinese. The rows with 42 and null
  // hold a value that is not a string; both come out English with the locales given.
  const std::vector<Case> cases = {
      {"\"en\"", "zh-CN", false}, {"\"zh\"", "en-US", true},     {"\"\"", "en-US", true},
      {"\"EN\"", "en-US", true},  {"42", "en-US", false},        {nullptr, "en-US", false},
      {nullptr, "zh-TW", true},   {nullptr, std::nullopt, true}, {"null", "Zh-CN", false},
  };
  for (const auto& c : cases) {
    // A null pointer means that the key is absent, which differs from the JSON text "null" in the
    // last row.
    SCOPED_TRACE(c.stored ? c.stored : "absent");
    std::optional<json::Value> stored;
    // The parsed value is kept in a local variable because the function under test receives a
    // pointer to it.
    if (c.stored) stored = std::move(*json::parse(c.stored));
    EXPECT_EQ(tray::tray_speaks_chinese(stored ? &*stored : nullptr, c.locale), c.chinese);
  }
  EXPECT_EQ(tray::language_store_file(tray::runtime_region(std::nullopt)), "store.json");
  EXPECT_EQ(tray::language_store_file(tray::runtime_region("Mainland")), "store-oversea.json");
  // The byte 0xff never occurs in UTF-8, so this region counts as unreadable and is treated like
  // an unset one.
  EXPECT_EQ(tray::language_store_file(tray::runtime_region(std::string("\xff"))), "store.json");
}

// Records the label the set-up hook builds the tray with, then stops the start there.
struct LabelTray final : platform::Tray {
  std::string label;
  // Keeps a copy of the label, since the view may not outlive the call. The error is deliberate:
  // the test below leaves the sink, the executors and the output stream unset, so set-up must not
  // get past this step.
  std::expected<void, std::string> build(std::string_view text) override {
    label = std::string(text);
    return std::unexpected(std::string("stop after the tray"));
  }
  bool exists() const override { return false; }
  std::expected<void, std::string> set_menu(std::string_view) override { return {}; }
};

// After a restart the tray speaks the language the interface stored in its own settings file, whatever the
// run-time region; the region's file and then the locale decide only when that file holds no language.
TEST(TrayLanguage, StartUpReadsTheInterfaceSettingsFileFirst) {
  struct Case {
    const char* interface_file;  // content of "store-oversea.json", nullptr: absent
    const char* store_json;      // content of "store.json", nullptr: absent
    std::optional<std::string> region;
    const char* locale;
    const char* label;
  };
  // The interface's file wins even when store.json disagrees (second row). An empty object or a
  // number such as 7 holds no language, so store.json is asked next. With the region "oversea" the
  // region's file is the interface's file again; store.json is then never used, and zh-CN decides
  // for Chinese although store.json says "en".
  const std::vector<Case> cases = {
      {R"({"appLanguage":"en"})", nullptr, std::nullopt, "zh-CN", "Quit"},
      {R"({"appLanguage":"en"})", R"({"appLanguage":"zh"})", std::nullopt, "zh-CN", "Quit"},
      {R"({"appLanguage":"zh"})", nullptr, std::nullopt, "en-US", "退出"},
      {R"({"appLanguage":"en"})", nullptr, "oversea", "zh-CN", "Quit"},
      {"{}", R"({"appLanguage":"en"})", std::nullopt, "zh-CN", "Quit"},
      {R"({"appLanguage":7})", R"({"appLanguage":"en"})", std::nullopt, "zh-CN", "Quit"},
      {"{}", R"({"appLanguage":"en"})", "oversea", "zh-CN", "退出"},
      {nullptr, nullptr, std::nullopt, "en-US", "Quit"},
      {nullptr, nullptr, std::nullopt, "zh-TW", "退出"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.interface_file ? c.interface_file : "-") + " / " +
                 (c.store_json ? c.store_json : "-") + " / " + c.region.value_or("unset"));
    TempDir root("tessora-tray-lng-");
    std::filesystem::create_directories(root.path() / "data");
    // A null pointer leaves the file uncreated, so the absent case is tested as well as the empty
    // object.
    if (c.interface_file) std::ofstream(root.path() / "data" / "store-oversea.json") << c.interface_file;
    if (c.store_json) std::ofstream(root.path() / "data" / "store.json") << c.store_json;
    FakePaths paths;
    paths.data = root.path() / "data";
    paths.log = root.path() / "logs";
    platform::HeadlessWindowFactory windows;
    LabelTray tray;
    platform::SearchingSpawner spawner;
    app::SetupDeps deps;
    deps.windows = &windows;
    deps.paths = &paths;
    deps.tray = &tray;
    deps.app = std::make_shared<app::ShellAppHandle>(paths, spawner);
    deps.start_logging = [](const std::filesystem::path&) -> std::expected<app::LoggingHandle, std::string> {
      return app::LoggingHandle{};
    };
    deps.read_store = app::data_dir_store_reader(root.path() / "data");
    const std::string locale = c.locale;
    // The closures hold copies, so they don't depend on the loop's variables.
    deps.locale = [locale] { return std::optional<std::string>(locale); };
    const auto region = c.region;
    // Gives the same answer for every variable name, so the row's region arrives whichever name
    // set-up asks for.
    deps.env = [region](std::string_view) { return region; };
    state::ShellState registry;
    auto result = app::setup_app(deps, registry);
    ASSERT_FALSE(result);
    // The exact text proves that set-up reached the tray and that no earlier step failed.
    EXPECT_EQ(result.error(), "stop after the tray");
    EXPECT_EQ(tray.label, c.label);
  }
}

TEST(TrayLanguage, ChangeTrayLanguage) {
  platform::HeadlessTray tray;
  EXPECT_TRUE(tray::change_tray_lng_impl(tray, "zh"));  // no tray yet: nothing happens
  EXPECT_FALSE(tray.exists());
  ASSERT_TRUE(tray.build("Quit"));
  // One tray goes through the whole list, with "zh" set again between most of the others so that
  // the change back to "Quit" is visible. Only the exact "zh" gives Chinese; "zh-CN", "ZH" and the
  // empty string give English. This is the reverse of the choice at start-up, where an unknown
  // string means Chinese.
  for (const auto& [lng, label] : std::vector<std::pair<std::string, std::string>>{{"zh", "退出"},
                                                                                   {"en", "Quit"},
                                                                                   {"zh", "退出"},
                                                                                   {"zh-CN", "Quit"},
                                                                                   {"zh", "退出"},
                                                                                   {"ZH", "Quit"},
                                                                                   {"", "Quit"}}) {
    ASSERT_TRUE(tray::change_tray_lng_impl(tray, lng));
    EXPECT_EQ(tray.quit_label(), label) << lng;
  }
}

TEST(SecondInstance, PrintsTheArgumentsWithSignInCodesRedacted) {
  // In a link of the application's own scheme, in capitals or not, each query value is replaced,
  // its name stays and the fragment is dropped. A link without a query is printed unchanged, and
  // so is a web address, even with a code in it. Quotes inside an argument are escaped, which
  // keeps the printed list unambiguous.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"/usr/bin/tessora", "tessora-sync://login?code=abc"},
       R"(["/usr/bin/tessora", "tessora-sync://login?code=<redacted>"])"},
      {{"/usr/bin/tessora", "TESSORA-SYNC://login?code=abc&state=x#frag"},
       R"(["/usr/bin/tessora", "TESSORA-SYNC://login?code=<redacted>&state=<redacted>"])"},
      {{"/usr/bin/tessora", "tessora-sync://show"}, R"(["/usr/bin/tessora", "tessora-sync://show"])"},
      {{"a\"b", "https://x.example/?code=1"}, R"(["a\"b", "https://x.example/?code=1"])"},
  };
  for (const auto& [argv, shown] : cases) {
    std::ostringstream out;
    app::on_second_instance(nullptr, argv, "/", out);
    EXPECT_EQ(out.str(), "a new app instance was opened with " + shown +
                             " and the deep link event was already triggered\n");
  }
}

// A second start without a link brings the hidden window forward; a link goes to the deep links only.
TEST(SecondInstance, ShowsTheHiddenWindowUnlessTheStartCarriesALink) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    bool shown;
  };
  // Only the scheme followed by "//" counts as a link, in any case of letters. The bare
  // "tessora-sync:" and a web address count as ordinary arguments, so they bring the window
  // forward.
  const std::vector<Case> cases = {
      {"no arguments", {"/usr/bin/tessora-sync"}, true},
      {"other arguments", {"/usr/bin/tessora-sync", "--x", "https://a.example/"}, true},
      {"a bare scheme", {"/usr/bin/tessora-sync", "tessora-sync:"}, true},
      {"a link", {"/usr/bin/tessora-sync", "tessora-sync://login?code=1"}, false},
      {"a link in capitals", {"/usr/bin/tessora-sync", "TESSORA-SYNC://login?code=1"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::HeadlessWindowFactory windows;
    auto& window = static_cast<platform::HeadlessWindow&>(windows.build({}));
    // Hidden first, so a visible window afterwards can only come from the call under test.
    window.hide();
    std::ostringstream out;
    app::on_second_instance(nullptr, c.argv, "/", out, &window);
    EXPECT_EQ(window.visible(), c.shown);
    // The line is printed for each start, with or without a link, so it says nothing about whether
    // a link was really there.
    EXPECT_NE(out.str().find("and the deep link event was already triggered"), std::string::npos);
  }
}

TEST(MainWindow, CloseRequestHidesInsteadOfClosing) {
  platform::HeadlessWindowFactory windows;
  auto& window = windows.build({});
  auto& headless = static_cast<platform::HeadlessWindow&>(window);
  // The result is true only for the close request, the one event that is acted on here; another
  // event returns false and leaves the window as it was.
  EXPECT_FALSE(app::on_main_window_event(window, app::WindowEvent::Other));
  EXPECT_TRUE(headless.visible());
  EXPECT_TRUE(app::on_main_window_event(window, app::WindowEvent::CloseRequested));
  EXPECT_FALSE(headless.visible());
}

}  // namespace
}  // namespace tessora::shell
