// The program's ends and starts as a desktop session brings them: a hang-up, the display server going away,
// a start right after the program was killed, and a second start, which brings the hidden window forward.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <map>

#include "common/temp_dir.hpp"
#include "linux/tray/sni_item.hpp"
#include "services_support.hpp"
#include "support/build_config.hpp"

#include "program_runner.hpp"  // last: it brings Xlib

namespace tessora::desktop {
namespace {

using test::eventually;

void exec_sql(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  sqlite3_busy_timeout(handle, 10000);
  EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(handle);
  sqlite3_close(handle);
}

std::string status_of(const std::filesystem::path& db, const std::string& id) {
  sqlite3* handle = nullptr;
  sqlite3_open(db.c_str(), &handle);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(handle, "SELECT status FROM task_status WHERE task_id = ?1", -1, &st, nullptr);
  sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
  std::string status =
      sqlite3_step(st) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) : "";
  sqlite3_finalize(st);
  sqlite3_close(handle);
  return status;
}

// Every way the session ends the program takes the normal exit: the running upload's row is paused, the exit
// line is logged, and the engine of the run has gone by the time the program has.
TEST(ProgramLifecycleTest, AHangUpAndTheLossOfTheDisplayTakeTheNormalExitAndLeaveNoEngine) {
  enum class End { Hangup, DisplayGone };
  struct Case {
    const char* name;
    End end;
    int code;
  };
  const Case cases[] = {
      {"SIGHUP", End::Hangup, 0},
      {"the X server goes away", End::DisplayGone, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tessora::test::TempDir home{"tessora-lifecycle-"};
    test::OwnDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    const test::ProgramHome program_home{home.path()};
    auto program = program_home.start("program", display.name());
    ASSERT_TRUE(test::wait_for_output(*program, "database_path: ")) << program->err();
    ASSERT_TRUE(eventually([&] { return program_home.engine_serves(); })) << program->out();
    const std::string uploading = "0b9f1a52-6d3e-4c1b-9a57-1f2e3d4c5b6a";
    exec_sql(program_home.database(),
             "INSERT INTO task_status(task_id, status) VALUES ('" + uploading + "', 'Uploading')");

    int code = -2;
    if (c.end == End::Hangup) {
      code = program->stop(SIGHUP);
    } else {
      display.stop();
      code = program->stop(0);  // waits for it to end by itself
    }
    EXPECT_EQ(code, c.code) << program->err();
    const std::string out = program->out();
    EXPECT_NE(out.find("exit requested, code: Some(" + std::to_string(c.code) + ")"), std::string::npos)
        << out;
    EXPECT_NE(out.find("Cleaned up incomplete tasks on shutdown"), std::string::npos) << out;
    EXPECT_EQ(status_of(program_home.database(), uploading), "Paused");
    EXPECT_TRUE(program_home.engines().empty()) << "an engine outlived the program";
  }
}

// After a SIGKILL the old engine still holds the port for a while (it notices its owner has gone only when
// it polls); the next start ends it if need be, and its own engine serves. One that cannot end by itself
// (stopped here) is ended too.
TEST(ProgramLifecycleTest, AStartRightAfterTheProgramWasKilledGetsAnEngineThatServes) {
  struct Case {
    const char* name;
    bool engine_stuck;
  };
  const Case cases[] = {{"the old engine still runs", false}, {"the old engine is stuck", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tessora::test::TempDir home{"tessora-lifecycle-"};
    const test::ProgramHome program_home{home.path()};
    auto first = program_home.start("first");
    ASSERT_TRUE(test::wait_for_output(*first, "database_path: ")) << first->err();
    ASSERT_TRUE(eventually([&] { return program_home.engine_serves(); })) << first->out();
    const auto old_engines = program_home.engines();
    ASSERT_EQ(old_engines.size(), 1u);
    if (c.engine_stuck) {
      ASSERT_EQ(::kill(old_engines[0], SIGSTOP), 0);
    }

    EXPECT_EQ(first->stop(SIGKILL), -1);  // killed, no exit code
    auto second = program_home.start("second");
    ASSERT_TRUE(test::wait_for_output(*second, "database_path: ")) << second->err();
    EXPECT_TRUE(eventually([&] { return program_home.engine_serves(); })) << second->out();
    const auto engines = program_home.engines();
    ASSERT_EQ(engines.size(), 1u);
    EXPECT_NE(engines[0], old_engines[0]);
    EXPECT_EQ(second->out().find("aria2c terminated"), std::string::npos) << second->out();
    if (c.engine_stuck) {
      EXPECT_NE(second->out().find("did not end by itself; ending it"), std::string::npos) << second->out();
    }
    EXPECT_EQ(second->stop(SIGTERM), 0);
    EXPECT_TRUE(program_home.engines().empty());
  }
}

// Closing the window hides it. A second start without a link brings it forward (shown and focused) with
// or without a tray host, as activating a running program does on every desktop.
TEST(ProgramLifecycleTest, ASecondStartShowsTheHiddenWindowWithOrWithoutATrayHost) {
  enum class Host { Nothing, Watcher, SystemTray };
  struct Case {
    const char* name;
    Host host;
    const char* shot;
  };
  const Case cases[] = {
      {"no tray host", Host::Nothing, "second-start-without-tray-host.png"},
      {"a status notifier watcher", Host::Watcher, "second-start-with-status-notifier-watcher.png"},
      {"an X11 system tray", Host::SystemTray, "second-start-with-x11-system-tray.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tessora::test::TempDir home{"tessora-lifecycle-"};
    test::OwnDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    test::XView x(display.name());
    ASSERT_NE(x.display(), nullptr);
    std::unique_ptr<test::FakeBusService> watcher;
    if (c.host == Host::Watcher) {
      watcher = std::make_unique<test::FakeBusService>(
          std::string(tray::kWatcherName), std::string(tray::kWatcherPath),
          R"(<node><interface name="org.kde.StatusNotifierWatcher">
               <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
             </interface></node>)",
          [](const std::string&, GVariant*) -> GVariant* { return nullptr; });
      ASSERT_TRUE(watcher->ready());
    }
    if (c.host == Host::SystemTray) x.own_tray_selection();

    const test::ProgramHome program_home{home.path()};
    auto program = program_home.start("program", display.name());
    ASSERT_TRUE(test::wait_for_output(*program, "database_path: ")) << program->err();
    std::optional<Window> window;
    ASSERT_TRUE(eventually([&] { return (window = x.find()) && x.viewable(*window); })) << program->out();
    x.close(*window);
    ASSERT_TRUE(eventually([&] { return !x.viewable(*window); }));

    auto second = program_home.start("second", display.name());
    EXPECT_EQ(second->stop(0), 0) << second->err();
    ASSERT_TRUE(test::wait_for_output(*program, "and the deep link event was already triggered"));
    EXPECT_TRUE(eventually([&] { return x.viewable(*window) && x.focused(*window); }));
    // The interface painted in the window brought back, kept for a look.
    test::XView::Shot shot;
    EXPECT_TRUE(eventually([&] {
      if (shot.pixbuf != nullptr) g_object_unref(shot.pixbuf);
      shot = x.capture(*window);
      return shot.colours >= 32;
    }));
    if (shot.pixbuf != nullptr) {
      const auto folder = std::filesystem::path(TESSORA_SOURCE_DIR) / "ui/test-output";
      std::filesystem::create_directories(folder);
      EXPECT_TRUE(gdk_pixbuf_save(shot.pixbuf, (folder / c.shot).c_str(), "png", nullptr, nullptr));
      g_object_unref(shot.pixbuf);
    }
    EXPECT_EQ(program->stop(SIGTERM), 0) << program->err();
  }
}

// A damaged settings file of the interface does not stop the start: it is kept aside and the defaults are
// used. The start-up line written before logging is set up reaches no output.
TEST(ProgramLifecycleTest, ADamagedSettingsFileIsKeptAsideAndTheStartGoesOnSilentlyBeforeLogging) {
  tessora::test::TempDir home{"tessora-lifecycle-"};
  const test::ProgramHome program_home{home.path()};
  std::filesystem::create_directories(program_home.data_dir());
  const auto settings = program_home.data_dir() / "store-oversea.json";
  std::ofstream(settings) << "{\"appLanguage\": \"en\", cut off";
  auto program = program_home.start("program");
  ASSERT_TRUE(test::wait_for_output(*program, "database_path: ")) << program->err();
  EXPECT_EQ(program->stop(SIGTERM), 0) << program->err();

  const std::string out = program->out();
  EXPECT_NE(out.find("Store file store-oversea.json is not a JSON object; kept it as \"" + settings.string() +
                     ".bad\" and starting with the default settings"),
            std::string::npos)
      << out;
  // The interface may have saved its settings since: never the damaged text again.
  EXPECT_NE(test::file_text(settings), "{\"appLanguage\": \"en\", cut off");
  EXPECT_EQ(test::file_text(settings.string() + ".bad"), "{\"appLanguage\": \"en\", cut off");

  std::string logs;
  for (const auto& entry :
       std::filesystem::directory_iterator(home.path() / ".local/state/cc.tessora.sync/logs")) {
    logs += test::file_text(entry.path());
  }
  EXPECT_NE(logs.find("Logging initialized"), std::string::npos) << "the log file was written";
  for (const std::string& output : {out, program->err(), logs}) {
    EXPECT_EQ(output.find("Environment variables loaded"), std::string::npos) << output;
  }
}

#if TESSORA_TEST_HOOKS_BUILD
// Bridge calls whose work runs on the GTK thread, sent without pause from the moment the bridge listens until
// the program has gone, through the exit: none of that work may run on another thread (the program aborts
// when it does) and the exit stays the normal one.
TEST(ProgramLifecycleTest, MainThreadWorkAskedForDuringStartUpAndExitRunsOnTheMainThread) {
  tessora::test::TempDir home{"tessora-lifecycle-"};
  const test::ProgramHome program_home{home.path()};
  const std::uint16_t bridge_port = tessora::test::free_port();
  const std::string token = "lifecycle-bridge-token";
  auto env = program_home.env();
  env.push_back("TESSORA_TEST_BRIDGE_PORT=" + std::to_string(bridge_port));
  env.push_back("TESSORA_TEST_BRIDGE_TOKEN=" + token);
  test::SpawnedProcess program(TESSORA_PROGRAM_PATH, {}, env, home.path() / "program.out",
                               home.path() / "program.err");

  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  const auto call = [&](const std::string& name, const std::string& body) {
    support::http::Client client{support::http::ClientOptions{}};
    support::http::Request request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(bridge_port) + "/ipc/" + name;
    request.headers.push_back({"Content-Type", "application/json"});
    request.headers.push_back({"x-tessora-bridge-token", token});
    request.body = support::http::bytes_of(body);
    request.timeout = std::chrono::seconds(30);
    auto reply = client.send(request);
    if (reply && reply->status == 200) {
      ++answered;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // not listening (yet, or any more)
    }
  };
  std::vector<std::jthread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&, i] {
      while (!done) {
        if (i % 2 == 0) {
          call("shell.app.show", "{}");
        } else {
          call("change_tray_lng", i % 4 == 1 ? R"({"lng":"zh"})" : R"({"lng":"en"})");
        }
      }
    });
  }
  ASSERT_TRUE(test::wait_for_output(program, "bridge listening on")) << program.err();
  ASSERT_TRUE(eventually([&] { return answered.load() >= 20; })) << program.out();
  const int code = program.stop(SIGTERM);
  done = true;
  callers.clear();
  EXPECT_EQ(code, 0) << program.err();
  EXPECT_EQ(program.err().find("main-thread work ran on another thread"), std::string::npos) << program.err();
  EXPECT_NE(program.out().find("exit requested, code: Some(0)"), std::string::npos);
}
#endif

}  // namespace
}  // namespace tessora::desktop
