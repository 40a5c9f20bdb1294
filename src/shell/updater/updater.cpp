/*
 * Carries an update through three steps that must run in order: check stores an offer, download
 * turns the offer into a verified file, and install puts that file in place of the program. The
 * steps hand over through offer_ and downloaded_, which mutex_ guards together with downloading_.
 * The network work of check and download runs without the lock, while install holds it throughout.
 * Settings are fixed at construction, and options_from_config builds them from the configuration,
 * with environment overrides in test-hook builds.
 */
#include "shell/updater/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <system_error>

#include "shell/updater/install.hpp"
#include "support/build_config.hpp"
#include "support/unique_fd.hpp"

namespace tessora::shell::updater {
namespace {

namespace fs = std::filesystem;
namespace http = support::http;

constexpr std::size_t kManifestLimit = std::size_t{1} << 20;
constexpr std::chrono::seconds kManifestTimeout{30};
constexpr std::chrono::seconds kConnectTimeout{30};
constexpr std::uint64_t kProgressStep = std::uint64_t{64} << 10;

std::string reason(int err) {
  return std::generic_category().message(err);
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// "Content-Length" as a number; none when absent, unreadable, 0, or overridden by a transfer coding.
std::optional<std::uint64_t> content_length(const http::Headers& headers) {
  if (headers.contains("Transfer-Encoding")) return std::nullopt;
  auto value = headers.get("Content-Length");
  if (!value) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  // The whole value must be a number: "1200" gives 1200, while "1200x" stops early and counts as
  // unknown, as do overflow and 0.
  if (ec != std::errc() || end != value->data() + value->size() || n == 0) return std::nullopt;
  return n;
}

// Clears `flag` when the scope ends.
struct FlagReset {
  std::mutex& mutex;
  bool& flag;
  // Takes the mutex itself, so it must not be destroyed while the same thread still holds that
  // mutex, or the thread would deadlock.
  ~FlagReset() {
    std::lock_guard lock(mutex);
    flag = false;
  }
};

}  // namespace

std::expected<UpdaterOptions, std::string> options_from_config(const app_config::AppConfig& config,
                                                               const fs::path& cache_dir) {
  auto program = running_program_path();
  if (!program) return std::unexpected(program.error());
  UpdaterOptions o;
  o.endpoints = config.components.updater_endpoints;
  o.pubkey = config.components.updater_pubkey;
  o.current_version = config.package.version;
  o.download_dir = cache_dir / "updates";
  o.program = *program;
  if constexpr (build::kTestHooks) {
    const auto env = [](const char* name) -> std::optional<std::string> {
      const char* value = std::getenv(name);
      if (value == nullptr || *value == '\0') return std::nullopt;
      return std::string(value);
    };
    if (auto url = env("TESSORA_UPDATE_URL")) {
      // Replaces the whole configured list, so no other endpoint is tried, and is the only place
      // that turns on loopback addresses.
      o.endpoints = {*url};
      o.allow_loopback_http = true;
    }
    if (auto key = env("TESSORA_UPDATE_PUBKEY")) o.pubkey = *key;
    if (auto file = env("TESSORA_UPDATE_PROGRAM")) o.program = *file;
    if (auto stall = env("TESSORA_UPDATE_STALL_SECONDS")) {
      int seconds = 0;
      auto [end, ec] = std::from_chars(stall->data(), stall->data() + stall->size(), seconds);
      // "5" sets five seconds; "5s", "0" and "-5" are ignored and the default limit stays.
      if (ec == std::errc() && end == stall->data() + stall->size() && seconds > 0)
        o.stall_limit = std::chrono::seconds(seconds);
    }
  }
  return o;
}

Updater::Updater(UpdaterOptions options) : options_(std::move(options)) {}

std::expected<void, std::string> Updater::check_address(const std::string& url) const {
  const std::string l = lower(url);
  if (l.starts_with("https://")) return {};
  if (build::kTestHooks && options_.allow_loopback_http &&
      (l.starts_with("http://127.0.0.1:") || l.starts_with("http://127.0.0.1/"))) {
    return {};
  }
  return std::unexpected("update address refused (https only): " + url);
}

std::expected<std::optional<UpdateInfo>, std::string> Updater::check(std::stop_token stop) {
  if (options_.pubkey.empty()) return std::unexpected(std::string("no update public key configured"));
  if (auto key = parse_public_key_base64(options_.pubkey); !key) return std::unexpected(key.error());
  if (options_.endpoints.empty())
    return std::unexpected(std::string("no update manifest address configured"));

  std::string last_error;
  std::optional<Manifest> manifest;
  // The first endpoint that yields a valid manifest wins, even if its version is not newer. Each
  // failure moves on to the next one and overwrites last_error, so only the last reason is
  // reported.
  for (const std::string& url : options_.endpoints) {
    if (auto ok = check_address(url); !ok) {
      last_error = ok.error();
      continue;
    }
    http::Request request;
    request.url = url;
    request.headers = {{"Accept", "application/json"}};
    request.timeout = kManifestTimeout;
    request.connect_timeout = kConnectTimeout;
    request.max_body = kManifestLimit;
    auto reply = options_.client.send(request, stop);
    if (!reply) {
      last_error = "update manifest request failed: " + reply.error().display();
      continue;
    }
    if (!reply->is_success()) {
      last_error = "update manifest request failed: " + http::status_text(reply->status);
      continue;
    }
    auto parsed = parse_manifest(reply->text());
    if (!parsed) {
      last_error = parsed.error();
      continue;
    }
    manifest = std::move(*parsed);
    break;
  }
  // Leaves an earlier offer untouched: a failed request does not withdraw what a previous check
  // found.
  if (!manifest) return std::unexpected(last_error);

  std::lock_guard lock(mutex_);
  // From here every exit without a new offer clears the old one, so download cannot fetch a
  // package the current manifest no longer offers. With 0.3.10 running, both 0.3.10 and 0.3.9 end
  // here.
  if (manifest->version <= options_.current_version) {
    offer_.reset();
    return std::nullopt;
  }
  auto entry = manifest->platforms.find(options_.platform);
  if (entry == manifest->platforms.end()) {
    offer_.reset();
    return std::unexpected("the update manifest has no package for " + options_.platform);
  }
  if (auto ok = check_address(entry->second.url); !ok) {
    offer_.reset();
    return std::unexpected(ok.error());
  }
  offer_ = Offer{manifest->version_text, entry->second};
  return UpdateInfo{manifest->version_text, manifest->pub_date, manifest->notes,
                    can_replace_program(options_.program).has_value()};
}

std::expected<void, std::string> Updater::download(const std::function<void(const Progress&)>& progress,
                                                   std::stop_token stop) {
  std::optional<Offer> offer;
  {
    std::lock_guard lock(mutex_);
    if (downloading_) return std::unexpected(std::string("an update download is already running"));
    if (!offer_) return std::unexpected(std::string("no update to download"));
    // Works on a copy, since a check on another thread may replace or clear the offer during the
    // transfer.
    offer = offer_;
    downloading_ = true;
  }
  // Created only after this call has set the flag, so a refused second call does not clear it for
  // the running download.
  FlagReset done{mutex_, downloading_};
  if (auto ok = can_replace_program(options_.program); !ok) return ok;

  auto key = parse_public_key_base64(options_.pubkey);
  if (!key) return std::unexpected(key.error());
  auto signature = parse_signature(offer->entry.signature);
  if (!signature) return std::unexpected(signature.error());

  std::error_code ec;
  fs::create_directories(options_.download_dir, ec);
  if (ec) return std::unexpected("cannot create " + options_.download_dir.string() + ": " + ec.message());
  fs::permissions(options_.download_dir, fs::perms::owner_all, ec);
  const fs::path file = options_.download_dir / ("tessora-sync-" + offer->version);
  // Bytes go to the ".part" name, for example tessora-sync-0.3.10.part; the plain name appears
  // only after verification. Both lie in one directory, so the rename needs no copy.
  const fs::path part = file.string() + ".part";
  // Never executable: the package runs only after install verified its copy.
  support::UniqueFd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out.ok()) return std::unexpected("cannot write " + part.string() + ": " + reason(errno));
  // For use once the part file is open. Its argument is built before unlink runs, so a reason
  // taken from errno is still the original one.
  const auto fail = [&](std::string text) {
    ::unlink(part.c_str());
    return std::unexpected(std::move(text));
  };

  Progress now;
  std::uint64_t reported = 0;
  bool started = false;
  int status = 0;
  int write_error = 0;
  const auto start = [&](const http::Headers& headers) {
    started = true;
    now.total = content_length(headers);
    if (progress) progress(now);
  };

  http::Request request;
  request.url = offer->entry.url;
  request.connect_timeout = kConnectTimeout;
  request.stall_timeout = options_.stall_limit;
  request.body_sink = [&](const http::Response& head, std::span<const std::uint8_t> chunk) {
    status = head.status;
    // Keeps an error page out of the package file; the saved status later supplies the message,
    // whatever send returns.
    if (!head.is_success()) return false;
    if (!started) start(head.headers);
    // A write may take only part of the chunk or be interrupted by a signal, so it repeats until
    // all bytes are stored.
    for (std::size_t done = 0; done < chunk.size();) {
      const ssize_t put = ::write(out.get(), chunk.data() + done, chunk.size() - done);
      if (put < 0) {
        if (errno == EINTR) continue;
        write_error = errno;
        return false;
      }
      done += static_cast<std::size_t>(put);
    }
    now.downloaded += chunk.size();
    // Limits reports to about 200 for large packages: 104857600 bytes give a step of 524288. Below
    // 13107200 bytes, or with no known total, the step is 65536.
    const std::uint64_t step = std::max(kProgressStep, now.total.value_or(0) / 200);
    if (progress && now.downloaded - reported >= step) {
      reported = now.downloaded;
      progress(now);
    }
    return true;
  };
  auto reply = options_.client.send(request, stop);
  // Causes found inside the sink come first, because stopping the transfer there could otherwise
  // surface as a vaguer request error.
  if (write_error != 0) return fail("cannot write " + part.string() + ": " + reason(write_error));
  if (status != 0 && !(status >= 200 && status <= 299)) {
    return fail("update download failed: " + http::status_text(status));
  }
  if (!reply && reply.error().is_timeout()) {
    return fail("update download stalled: no data for " + std::to_string(options_.stall_limit.count()) +
                " s");
  }
  if (!reply) return fail("update download failed: " + reply.error().display());
  if (!reply->is_success()) return fail("update download failed: " + http::status_text(reply->status));
  // An empty body may never reach the sink, so the first report is made here.
  if (!started) start(reply->headers);
  // Data is flushed and the file closed before it is verified and renamed, so late write errors
  // still fail the download.
  if (::fsync(out.get()) != 0) return fail("cannot write " + part.string() + ": " + reason(errno));
  if (const int e = out.reset(); e != 0) return fail("cannot write " + part.string() + ": " + reason(e));

  // Reads the file back from disk, so the check covers what was stored, not just what was
  // received.
  if (auto verified = verify_file(part, *key, *signature); !verified) {
    return fail("update package refused: " + verified.error());
  }
  if (::rename(part.c_str(), file.c_str()) != 0)
    return fail("cannot keep " + file.string() + ": " + reason(errno));
  if (progress && reported != now.downloaded) progress(now);

  // Declared after done, so this lock is released before done takes the mutex to clear the flag;
  // the order of the two must stay.
  std::lock_guard lock(mutex_);
  downloaded_ = Downloaded{offer->version, file, *signature};
  return {};
}

std::expected<fs::path, std::string> Updater::install() {
  // Held for the whole install, so a download finishing meanwhile cannot swap downloaded_
  // underneath it.
  std::lock_guard lock(mutex_);
  if (!downloaded_) return std::unexpected(std::string("no downloaded update to install"));
  auto key = parse_public_key_base64(options_.pubkey);
  if (!key) return std::unexpected(key.error());
  auto installed = install_program(downloaded_->file, options_.program, *key, downloaded_->signature);
  // Tells failures apart by the start of install_program's error text, so the two must stay in
  // step. Any other failure keeps the file and downloaded_, and install can be called again
  // without a new download.
  if (!installed && !installed.error().starts_with("update package refused"))
    return std::unexpected(installed.error());
  // Installed, or the package changed since its download: either way it is not kept.
  std::error_code ec;
  fs::remove(downloaded_->file, ec);
  downloaded_.reset();
  if (!installed) return std::unexpected(installed.error());
  return options_.program;
}

}  // namespace tessora::shell::updater
