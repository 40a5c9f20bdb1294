/*
 * Drives a ShellBuilder through registration, context, build and event loop, and returns early
 * when the context or the build fails. It also holds the handlers for a second start and for the
 * main window's close. The context is built on another thread, but the caller joins it at once, so
 * the steps still run one after another. Arguments are redacted on their way to the output, while
 * the deep links receive them unchanged.
 */
#include "shell/app/run.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "support/debug_quote.hpp"
#include "support/log.hpp"

namespace tessora::shell::app {

namespace {

constexpr std::array kComponents = {
    Component::OsInfo,   Component::SingleInstance, Component::PreventDefault, Component::Updater,
    Component::Shell,    Component::Process,        Component::Notification,   Component::Opener,
    Component::DeepLink, Component::Http,           Component::Store,          Component::Dialog,
    Component::Fs,       Component::WebSocket,      Component::Drag,           Component::Sql,
};

// In bytes: 8 * 1024 * 1024 = 8388608.
constexpr std::size_t kContextStack = 8388608;

// Carries the builder into the thread and the result out of it. It lives on the stack of `run`,
// which works because `run` joins the thread before it reads the result or returns.
struct ContextJob {
  ShellBuilder* builder;
  std::expected<void, std::string> result;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  job->result = job->builder->build_context();
  return nullptr;
}

bool is_link_of_scheme(std::string_view arg) {
  constexpr std::string_view scheme = "tessora-sync:";
  if (arg.size() < scheme.size()) return false;
  // URI schemes ignore case, so ASCII capitals are folded here without regard to the locale:
  // "Tessora-Sync:x" matches.
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const char c = arg[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != scheme[i]) return false;
  }
  return true;
}

// Query values (and the fragment) of a link replaced by "<redacted>".
std::string redact_link(std::string_view link) {
  const auto q = link.find('?');
  if (q == std::string_view::npos) return std::string(link);
  std::string out(link.substr(0, q + 1));
  std::string_view query = link.substr(q + 1);
  // The fragment is cut off before the pairs are split: "tessora-sync:a?code=12&x=3#end" becomes
  // "tessora-sync:a?code=<redacted>&x=<redacted>".
  if (const auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  bool first = true;
  while (true) {
    const auto amp = query.find('&');
    // Without a further '&', `amp` is npos and `substr` takes the rest, so the last pair is
    // handled like the others before the loop ends.
    const std::string_view pair = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    const auto eq = pair.find('=');
    out += eq == std::string_view::npos ? std::string(pair) : std::string(pair.substr(0, eq)) + "=<redacted>";
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return out;
}

}  // namespace

std::span<const Component> shell_components() {
  return kComponents;
}

int run(ShellBuilder& builder, std::ostream& err) {
  (void)log::discard_records();  // until the set-up hook installs the outputs
  log::info("sync_lib::env_loader", "Environment variables loaded at compile time (production mode)");
  for (Component c : kComponents) builder.register_component(c);
  builder.register_handlers();

  ContextJob job{&builder, {}};
  // Plain pthreads are used because std::thread offers no way to choose the stack size.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  // There is no fallback to the caller's own stack: without the thread the program aborts.
  if (pthread_create(&thread, &attr, build_context_thread, &job) != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::abort();
  }
  pthread_attr_destroy(&attr);
  // The join makes the thread's write to `job.result` visible here, so the result must not be read
  // earlier.
  pthread_join(thread, nullptr);
  if (!job.result) {
    err << "the generated application context failed during its creation: " << job.result.error()
        << std::endl;
    return kContextFailureExitCode;
  }
  if (auto built = builder.build_application(); !built) {
    err << "error while building the application: " << built.error() << std::endl;
    return kContextFailureExitCode;
  }
  return builder.run_event_loop();
}

std::string redacted_arguments(const std::vector<std::string>& argv) {
  std::vector<std::string> shown;
  shown.reserve(argv.size());
  for (const auto& arg : argv) shown.push_back(is_link_of_scheme(arg) ? redact_link(arg) : arg);
  return support::debug_list(shown);
}

bool has_deep_link(const std::vector<std::string>& argv) {
  // The deep links' own rule: the scheme and something after it, in any argument.
  return std::any_of(argv.begin(), argv.end(), [](const std::string& arg) {
    // The scheme has 13 characters, so a bare "tessora-sync:" is no deep link, while
    // "tessora-sync:a" with 14 is one.
    return arg.size() > std::string_view("tessora-sync:").size() && is_link_of_scheme(arg);
  });
}

void on_second_instance(platform::DeepLinks* deep_links, const std::vector<std::string>& argv,
                        const std::string& cwd, std::ostream& out, platform::Window* window) {
  (void)cwd;
  // Starting a running program again brings its window forward, as on every desktop; a link is the deep
  // links' business.
  if (window != nullptr && !has_deep_link(argv)) window->show_and_focus();
  // For a link the window is only told of the hand-over, before the deep links handle the
  // arguments.
  if (window != nullptr && has_deep_link(argv)) window->note_hand_over();
  if (deep_links != nullptr) deep_links->handle_arguments(argv);
  out << "a new app instance was opened with " << redacted_arguments(argv)
      << " and the deep link event was already triggered" << std::endl;
}

bool on_main_window_event(platform::Window& window, WindowEvent event) {
  if (event != WindowEvent::CloseRequested) return false;
  // The window object lives on while hidden, so a second start can show it again.
  window.hide();
  return true;
}

}  // namespace tessora::shell::app
