/*
 * Starts an aria2c child process and controls it through JSON-RPC over HTTP on localhost. One
 * random secret per client ties the parts together: it is written to a configuration file that
 * aria2c reads at start, sent with each call, and masked in engine output and logged replies.
 * Creating a client starts nothing; spawn_aria2_sidecar writes the file, launches the process and
 * hands the child to the client, which can later stop it. Switching profiles joins all of this:
 * save, shut down, wait until the port is silent, spawn with the other session file, wait until it
 * answers.
 */
#include "aria2/aria2_client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <system_error>

#include "support/build_config.hpp"
#include "support/crypto.hpp"
#include "support/http.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

namespace tessora::aria2 {
namespace {

namespace http = support::http;

constexpr std::string_view kTarget = "sync_lib::aria2_client";

std::string errno_text(int err) {
  return std::system_category().message(err);
}

// Replaces every occurrence of the secret, so no text from outside (a reply that echoes the request, an
// engine message) can carry it into the log.
std::string redact(std::string text, const std::string& secret) {
  // An empty secret would match at every position, and the loop would insert asterisks without
  // end.
  if (secret.empty()) return text;
  // The search resumes behind the three asterisks just written: with the secret "ab", "xaby"
  // becomes "x***y" and the next search starts at position 4.
  for (std::size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3)) {
    text.replace(pos, secret.size(), "***");
  }
  return text;
}

// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    if (auto c = support::decode_utf8(bytes, pos)) {
      out.append(bytes.substr(pos, c->length));
      pos += c->length;
    } else {
      // Skips a single byte and tries again at the next, so valid text after a bad byte survives:
      // 'a', 0xFF, 'b' becomes 'a', U+FFFD, 'b'. Several bad bytes in a row give one replacement
      // each.
      out.append("\xEF\xBF\xBD");
      ++pos;
    }
  }
  return out;
}

// The 24 random bytes become 48 hex digits, which need no quoting in the configuration file or in
// JSON.
std::expected<std::string, std::string> make_secret() {
  auto bytes = support::random_bytes(24);
  if (!bytes) return std::unexpected(fmt::format("Failed to make the RPC secret: {}", bytes.error()));
  return support::to_hex(*bytes);
}

// The compact request object; members in name order, the secret as the first parameter.
std::string rpc_body(std::string_view id, std::string_view method, const std::string& secret) {
  json::Writer w;
  w.begin_object();
  w.key("id").string(id);
  w.key("jsonrpc").string("2.0");
  w.key("method").string(method);
  w.key("params").begin_array().string("token:" + secret).end_array();
  w.end_object();
  return w.take();
}

// The one timeout value limits both connecting and the request. An HTTP error status still comes
// back as a response, so callers test is_success themselves; the error branch is for requests that
// got no complete reply.
std::expected<http::Response, http::HttpError> rpc_call(std::uint16_t port, const std::string& body,
                                                        std::chrono::milliseconds timeout) {
  // A client of its own per request: nothing is shared between calls or with the rest of the program.
  http::Client client(http::ClientOptions{.timeout = timeout, .connect_timeout = timeout});
  http::Request request;
  request.method = "POST";
  request.url = fmt::format("http://localhost:{}/jsonrpc", port);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = http::bytes_of(body);
  return client.send(request);
}

std::string body_bytes(const http::Response& response) {
  return std::string(response.body.begin(), response.body.end());
}

std::expected<void, std::string> write_conf_file(const std::filesystem::path& path,
                                                 const std::string& secret) {
  // Removing first and creating with O_EXCL | O_NOFOLLOW: the secret is never written through a link or into
  // a file that someone else opened before.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(fmt::format("Failed to write aria2c configuration: {}", errno_text(errno)));
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return std::unexpected(fmt::format("Failed to write aria2c configuration: {}", errno_text(errno)));
  const std::string text = "rpc-secret=" + secret + "\n";
  std::size_t done = 0;
  int failure = 0;
  // The mode given to open is reduced by the process umask; fchmod sets exactly 0600 whatever the
  // umask is.
  if (::fchmod(fd, 0600) != 0) failure = errno;
  // write may take only part of the text, so done marks where the next call continues. An
  // interrupted call is repeated without counting as a failure.
  while (failure == 0 && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // A failed close can mean lost data, so it counts as a failure too, but it does not replace an
  // earlier errno.
  if (::close(fd) != 0 && failure == 0) failure = errno;
  if (failure != 0) {
    ::unlink(path.c_str());
    return std::unexpected(fmt::format("Failed to write aria2c configuration: {}", errno_text(failure)));
  }
  return {};
}

}  // namespace

// The environment variable counts only in builds with test hooks, and only when the whole text is
// a port from 1 to 65535. Values such as "80x", "0" or "70000" fall back to the default port
// without a message.
std::uint16_t engine_port() {
  if constexpr (build::kTestHooks) {
    if (const char* text = std::getenv("TESSORA_ARIA2_PORT")) {
      unsigned value = 0;
      const std::string_view s(text);
      const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
      if (ec == std::errc() && end == s.data() + s.size() && value >= 1 && value <= 65535) {
        return static_cast<std::uint16_t>(value);
      }
    }
  }
  return kDefaultPort;
}

// Fails only when no secret can be made. A sleeper passed in is kept as a pointer, so it must
// outlive the client; null selects the thread sleeper.
std::expected<Aria2Client, std::string> Aria2Client::create(std::filesystem::path session_path,
                                                            std::uint16_t port, EngineTimings timings,
                                                            support::Sleeper* sleeper) {
  auto secret = make_secret();
  if (!secret) return std::unexpected(secret.error());
  Aria2Client client;
  // Derived before session_path is moved from on the next line; the other order would read a
  // moved-from path.
  client.conf_path_ = session_path.parent_path() / kConfFileName;
  client.session_path_ = std::move(session_path);
  client.port_ = port;
  client.owner_pid_ = ::getpid();
  client.rpc_secret_ = std::move(*secret);
  client.timings_ = timings;
  client.sleeper_ = sleeper != nullptr ? sleeper : &support::thread_sleeper();
  return client;
}

// Names the session file as both input and save target, so a new engine picks up what the last one
// saved. The secret is not among the arguments, because command lines can be visible to other
// users; only the path of the file that holds it is passed. With --stop-with-process the engine
// ends when the owning process does, even after a crash.
std::expected<std::vector<std::string>, std::string> build_aria2_args(const Aria2Client& client) {
  const std::string session = client.session_path().string();
  const std::string conf = client.conf_path().string();
  if (!support::is_valid_utf8(session) || !support::is_valid_utf8(conf)) {
    return std::unexpected(std::string("Session path is not valid"));
  }
  return std::vector<std::string>{
      "--enable-rpc",
      "--rpc-listen-all=false",
      fmt::format("--rpc-listen-port={}", client.port()),
      "--rpc-allow-origin-all",
      // The interface sends its batches in chunks far below this; the default 2 MiB refused large ones.
      "--rpc-max-request-size=16M",
      "--save-session=" + session,
      "--input-file=" + session,
      "--save-session-interval=60",
      "--allow-overwrite=true",
      "--auto-file-renaming=false",
      "--continue=true",
      "--max-concurrent-downloads=5",
      "--max-connection-per-server=16",
      "--split=16",
      "--min-split-size=1M",
      "--max-tries=3",
      "--retry-wait=3",
      "--max-overall-download-limit=0",
      "--max-overall-upload-limit=0",
      "--auto-save-interval=60",
      "--max-download-result=10000",
      "--pause=true",
      "--conf-path=" + conf,
      fmt::format("--stop-with-process={}", client.owner_pid()),
  };
}

// Engine output can be arbitrary bytes, so it is made valid UTF-8 first and then masked. An event
// of a kind not tested here is dropped.
void log_aria2c_output(const ChildEvent& event, const std::string& secret) {
  if (const auto* line = std::get_if<StderrLine>(&event)) {
    log::warn(kTarget, "aria2c stderr: {}", redact(lossy_utf8(line->bytes), secret));
  } else if (const auto* err = std::get_if<WatchError>(&event)) {
    log::error(kTarget, "aria2c error: {}", redact(err->text, secret));
  } else if (const auto* end = std::get_if<Termination>(&event)) {
    log::warn(kTarget, "aria2c terminated: {}", describe(*end));
  }
}

// The configuration file must be complete before the spawn, since aria2c reads it at startup. A
// failure in any step before that leaves no new process behind. Success means that the process was
// started, not that it answers yet; health_check tells that.
std::expected<void, std::string> spawn_aria2_sidecar(Aria2Client& client, const support::AppHandle& app) {
  auto executable = app.sidecar_path("aria2c");
  if (!executable) return std::unexpected(executable.error());
  auto args = build_aria2_args(client);
  if (!args) return std::unexpected(args.error());
  if (auto written = write_conf_file(client.conf_path(), client.rpc_secret()); !written) {
    return std::unexpected(written.error());
  }
  // The callback holds its own copy of the secret instead of a reference to the client, so it does
  // not depend on where the client lives or for how long.
  auto child = Child::spawn(*executable, *args, [secret = client.rpc_secret()](const ChildEvent& event) {
    log_aria2c_output(event, secret);
  });
  if (!child) return std::unexpected(child.error());
  // Keeps the child with the client, so that shutdown(true) can stop it.
  client.children_->add(std::move(*child));
  return {};
}

// Returns an error only when no complete reply came or it was not JSON. An HTTP error status or a
// result other than "OK" is logged and still returns success, so callers cannot take success as
// proof that the session was written.
std::expected<void, std::string> Aria2Client::save_session() {
  const std::string body = rpc_body("save_session", "aria2.saveSession", rpc_secret_);
  auto reply = rpc_call(port_, body, timings_.request_timeout);
  if (!reply) return std::unexpected(reply.error().display());
  if (!reply->is_success()) {
    log::error(kTarget, "Failed to save session: HTTP {}", http::status_text(reply->status));
    return {};
  }
  auto value = json::parse(body_bytes(*reply));
  if (!value) return std::unexpected(value.error().text());
  const json::Value* result = value->find("result");
  if (result != nullptr && result->kind() == json::Kind::String && result->as_string() == "OK") {
    log::info(kTarget, "Session saved successfully");
  } else if (result != nullptr) {
    log::warn(kTarget, "Session saved failed: {}", redact(result->dump(), rpc_secret_));
  } else {
    log::error(kTarget, "Unexpected response format: {}", redact(value->dump(), rpc_secret_));
  }
  return {};
}

// A session that cannot be saved stops the shutdown before any command is sent, and that error is
// returned. From then on failures are only logged: with force, the client's own children are
// stopped even if the command did not get through.
std::expected<void, std::string> Aria2Client::shutdown(bool force) {
  if (auto saved = save_session(); !saved) return saved;

  log::info(kTarget, "Sending {} command to aria2c...", force ? "force shutdown" : "shutdown");
  const std::string body =
      rpc_body("shutdown", force ? "aria2.forceShutdown" : "aria2.shutdown", rpc_secret_);
  auto reply = rpc_call(port_, body, timings_.request_timeout);
  // For example, status 200 followed by a broken connection counts as sent, since the engine had
  // already accepted the command. in_body() is what makes reading the status here valid.
  if (!reply && reply.error().in_body()) {
    // The status arrived; only reading the body failed.
    if (*reply.error().status >= 200 && *reply.error().status <= 299) {
      log::info(kTarget, "aria2c shutdown command sent successfully");
      log::warn(kTarget, "Failed to read response: {}", reply.error().display());
    } else {
      log::error(kTarget, "Failed to send shutdown command: HTTP {}",
                 http::status_text(*reply.error().status));
    }
  } else if (!reply) {
    log::error(kTarget, "Failed to send shutdown command: {}", reply.error().display());
  } else if (reply->is_success()) {
    log::info(kTarget, "aria2c shutdown command sent successfully");
    log::info(kTarget, "Response: {}", redact(reply->text(), rpc_secret_));
  } else {
    log::error(kTarget, "Failed to send shutdown command: HTTP {}", http::status_text(reply->status));
  }

  if (force) {
    // Only our own children: an engine someone else runs is never touched.
    if (auto stopped = children_->stop_all(timings_.stop_grace); stopped) {
      log::info(kTarget, "aria2c killed successfully");
    } else {
      log::error(kTarget, "Failed to kill aria2c: {}", stopped.error());
    }
  }
  return {};
}

// Every failure, from a refused connection to an HTTP error status, is answered with false, and no
// path returns an error. switch_profile relies on this in both directions: false ends its first
// wait and prolongs its second.
std::expected<bool, std::string> Aria2Client::health_check() {
  const std::string body = rpc_body("health_check", "aria2.getGlobalStat", rpc_secret_);
  auto reply = rpc_call(port_, body, timings_.health_timeout);
  if (!reply) {
    // A success status is enough to call the engine alive, even if the body could not be read.
    if (reply.error().in_body() && *reply.error().status >= 200 && *reply.error().status <= 299) return true;
    log::warn(kTarget, "aria2c health check failed: {}", reply.error().display());
    return false;
  }
  if (!reply->is_success()) {
    log::warn(kTarget, "aria2c health check failed: HTTP {}", http::status_text(reply->status));
    return false;
  }
  return true;
}

// Blocks the calling thread while it polls, with up to max_retries pauses in each of the two
// waits. The port and the secret stay the same across the switch.
std::expected<void, std::string> Aria2Client::switch_profile(const support::AppHandle& app,
                                                             std::filesystem::path new_session_path) {
  // If saving fails here, the old session path is still in place and nothing has been spawned.
  if (auto down = shutdown(true); !down) return down;
  // conf_path_ is left alone, so the configuration file stays in the folder of the session the
  // client was created with.
  session_path_ = std::move(new_session_path);
  log::info(kTarget, "switching profile to: {}", session_path_.string());

  const int max = timings_.max_retries;
  // Waits for the old engine to fall silent, because two engines cannot listen on the same port,
  // and an old one still answering would pass for the new one in the second wait. With max 3 it
  // checks, pauses and counts three times, then gives up right after the third pause without a
  // fourth check.
  for (int attempt = 0;;) {
    auto healthy = health_check();
    if (!healthy) return std::unexpected(healthy.error());
    if (!*healthy) break;
    log::info(kTarget, "aria2c is not shutdown, retrying... {}/{}", attempt + 1, max);
    sleeper_->sleep_for(timings_.retry_pause, {});
    if (++attempt >= max) {
      log::error(kTarget, "Exceeded maximum retry attempts waiting for aria2c to shutdown");
      return std::unexpected(std::string("Timeout waiting for aria2c to shutdown"));
    }
  }

  log::info(kTarget, "aria2c is shutdown, starting with new session...");
  // Uses the session path set above and writes the configuration file anew. After a failure here
  // the old engine is already gone and the client keeps the new path.
  if (auto started = spawn_aria2_sidecar(*this, app); !started) return started;

  // Counts like the first loop, but waits for the opposite answer. On a timeout the spawned child
  // stays in children_, so a later forced shutdown that gets past its save can still stop it.
  for (int attempt = 0;;) {
    auto healthy = health_check();
    if (!healthy) return std::unexpected(healthy.error());
    if (*healthy) {
      log::info(kTarget, "aria2c is healthy, switching profile success");
      return {};
    }
    log::info(kTarget, "aria2c is not healthy, retrying... {}/{}", attempt + 1, max);
    sleeper_->sleep_for(timings_.retry_pause, {});
    if (++attempt >= max) {
      log::error(kTarget, "Exceeded maximum retry attempts waiting for aria2c to become healthy");
      return std::unexpected(std::string("Timeout waiting for aria2c to start"));
    }
  }
}

}  // namespace tessora::aria2
