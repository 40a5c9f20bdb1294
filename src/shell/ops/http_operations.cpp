/*
 * Sends the page's HTTP requests after matching their URLs against a list of allowed bases, and
 * lets a second operation cancel them by id. Registration parses the bases into the same structure
 * that a requested URL is parsed into later, so both sides are compared in one form. A fetch
 * checks its arguments, then the URL, enters its id in a registry, blocks in the send, leaves the
 * registry and turns the result into a reply. Both handlers share that registry under a mutex,
 * which is how an abort on another thread reaches a blocked fetch.
 */
#include "shell/ops/http_operations.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string_view>
#include <utility>

#include "shell/ops/args.hpp"
#include "support/build_config.hpp"
#include "support/json.hpp"
#include "support/paths.hpp"
#include "support/utf8.hpp"

namespace tessora::shell::ops {
namespace {

namespace http = support::http;

// Where a URL goes, as libcurl reads it (the client sends with the same parser, paths as is).
struct Target {
  std::string scheme;  // lower case
  std::string host;    // lower case
  long port = 0;
  std::string path;  // as written, "/" at least
};

// Changes ASCII letters only, whatever the locale; other bytes pass through unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// libcurl allocates the text, so it is copied and released with curl_free here. A part the URL
// does not have comes back as nullopt, like any other error.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned int flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

// The target of an absolute http(s) URL; nullopt when libcurl cannot read it. `has_query` tells whether
// a query or fragment was given.
std::optional<Target> parse_target(const std::string& text, bool* has_query = nullptr) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::nullopt;
  // CURLU_PATH_AS_IS keeps "." and ".." segments in the path. Without it libcurl would resolve
  // them here and ambiguous_path could not see them.
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK)
    return std::nullopt;
  auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  auto host = url_part(url.get(), CURLUPART_HOST);
  auto port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  auto path = url_part(url.get(), CURLUPART_PATH);
  if (!scheme || !host || !port || !path) return std::nullopt;
  Target target{lower(*scheme), lower(*host), std::strtol(port->c_str(), nullptr, 10), *path};
  if (target.scheme != "http" && target.scheme != "https") return std::nullopt;
  if (target.host.empty() || target.port <= 0) return std::nullopt;
  if (target.path.empty()) target.path.push_back('/');  // not = "/": g++ 12 -Wrestrict false positive at -O2
  // Asked for by registration only: a requested URL may have a query, which takes no part in the
  // match.
  if (has_query != nullptr) {
    *has_query = url_part(url.get(), CURLUPART_QUERY).has_value() ||
                 url_part(url.get(), CURLUPART_FRAGMENT).has_value();
  }
  return target;
}

// True for a segment a server may resolve: ".", "..", also with "%2e" for a dot.
bool is_dot_segment(std::string_view segment) {
  // "%2E." becomes ".." and is a dot segment; "..." is not. Requested paths arrive with their dots
  // already decoded, but the configured bases do not, so the decoding here matters for them.
  std::string decoded;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '%' && i + 2 < segment.size() && segment[i + 1] == '2' &&
        (segment[i + 2] == 'e' || segment[i + 2] == 'E')) {
      decoded += '.';
      i += 2;
    } else {
      decoded += segment[i];
    }
  }
  return decoded == "." || decoded == "..";
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path with "%2F", "%2E" and "%5C" (any case) decoded: a server may decode them before it resolves the
// path, so the allow-list judges the path the server will see.
std::string decode_separators(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size()) {
      const int high = hex_value(path[i + 1]);
      const int low = hex_value(path[i + 2]);
      // For "%2F" this is 2 * 16 + 15 = 47, the slash. A malformed escape gives -1, which matches
      // none of the three characters, so its "%" is copied as it stands, as are other escapes such
      // as "%20".
      const int byte = high < 0 || low < 0 ? -1 : high * 16 + low;
      if (byte == '/' || byte == '.' || byte == '\\') {
        out.push_back(static_cast<char>(byte));
        i += 2;
        continue;
      }
    }
    out.push_back(path[i]);
  }
  return out;
}

// Request headers a browser's fetch never lets a page set (the forbidden request-header names and
// prefixes): they frame the request or speak for the browser. They are dropped, as a browser drops them.
bool is_forbidden_header(std::string_view name) {
  // Entries must be in lower case: the name is lowered before the search, so an entry with a
  // capital would never match.
  static constexpr std::string_view kNames[] = {"accept-charset",
                                                "accept-encoding",
                                                "access-control-request-headers",
                                                "access-control-request-method",
                                                "connection",
                                                "content-length",
                                                "cookie",
                                                "cookie2",
                                                "date",
                                                "dnt",
                                                "expect",
                                                "host",
                                                "keep-alive",
                                                "origin",
                                                "referer",
                                                "set-cookie",
                                                "te",
                                                "trailer",
                                                "transfer-encoding",
                                                "upgrade",
                                                "via",
                                                "x-http-method",
                                                "x-http-method-override",
                                                "x-method-override"};
  const std::string lowered = lower(name);
  if (lowered.starts_with("proxy-") || lowered.starts_with("sec-")) return true;
  return std::find(std::begin(kNames), std::end(kNames), lowered) != std::end(kNames);
}

// Tests the path segment by segment. "/a/../b" yields "", "a" and then "..", which ends the
// search; the empty segments around a leading, double or final slash are harmless. At the last
// segment slash is npos, and substr then takes all that is left.
bool ambiguous_path(std::string_view path) {
  if (path.find('\\') != std::string_view::npos) return true;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    if (is_dot_segment(path.substr(0, slash))) return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

// Base "/v1/" is trimmed to "/v1", which accepts "/v1" and "/v1/x" but not "/v10", where the
// character after the prefix is "0". A base of "/" is trimmed to nothing and accepts any path on
// its origin. Reading path[prefix.size()] stays in range because a path that starts with the
// prefix without being equal to it is longer.
bool under(const Target& base, const Target& target) {
  if (base.scheme != target.scheme || base.host != target.host || base.port != target.port) return false;
  std::string_view prefix = base.path;
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  if (prefix.empty()) return true;
  const std::string_view path = target.path;
  return path == prefix || (path.starts_with(prefix) && path[prefix.size()] == '/');
}

// An object rather than a text, so the page can tell the outcome of a fetch by its kind.
bridge::Reply fetch_failure(std::string_view kind, std::string_view message) {
  json::Writer out;
  out.begin_object().key("kind").string(kind).key("message").string(message).end_object();
  return failure_json(out.take());
}

constexpr std::size_t kMaxRequestIdLength = 128;

// The page's request ids of the fetches under way, and of aborts that came before their fetch.
class Aborts {
 public:
  // Registers the fetch; false when its abort came first.
  bool enter(const std::string& id, const std::stop_source& stop) {
    std::lock_guard lock(mutex_);
    // Erasing uses the early abort up: it stops one fetch, not later ones with the same id.
    if (early_.erase(id) > 0) return false;
    // The stored copy shares its stop state with the caller's source, so a stop requested through
    // the map reaches the token given to the client.
    running_.emplace(id, stop);
    return true;
  }
  void leave(const std::string& id, const std::stop_source& stop) {
    std::lock_guard lock(mutex_);
    for (auto [it, end] = running_.equal_range(id); it != end; ++it) {
      // Several fetches may run under one id. Stop sources are equal when they share a stop state,
      // so a fetch removes its own entry and no other.
      if (it->second == stop) {
        running_.erase(it);
        return;
      }
    }
  }
  // Stops the running fetches with this id, or remembers the id when there is none. An abort that
  // arrives just after its fetch ended is remembered too, so page ids should not be reused.
  void abort(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto [it, end] = running_.equal_range(id);
    if (it == end) {
      // Keeps ids whose fetch never comes from piling up. The one dropped is the first in text
      // order, not the oldest.
      if (early_.size() >= kMaxEarly) early_.erase(early_.begin());
      early_.insert(id);
      return;
    }
    // request_stop runs registered stop callbacks on this thread with the mutex held, so such a
    // callback must not call into this class.
    for (; it != end; ++it) it->second.request_stop();
  }

 private:
  static constexpr std::size_t kMaxEarly = 256;
  // Guards both containers below.
  std::mutex mutex_;
  std::multimap<std::string, std::stop_source> running_;
  std::set<std::string> early_;
};

class Fetcher {
 public:
  Fetcher(std::vector<Target> bases, std::size_t max_body, std::chrono::milliseconds default_timeout,
          http::Client client, std::shared_ptr<Aborts> aborts)
      : bases_(std::move(bases)),
        max_body_(max_body),
        default_timeout_(default_timeout),
        client_(std::move(client)),
        aborts_(std::move(aborts)) {}

  bridge::Reply operator()(const bridge::Request& request) const {
    auto args = parse_args(request);
    if (!args) return args.error();
    auto url = text_arg(*args, "url");
    if (!url) return url.error();

    http::Request out;
    out.url = *url;
    out.max_body = max_body_;
    if (const json::Value* method = args->find("method"); method != nullptr && !method->is_null()) {
      // HTTP gives methods and header names the same token grammar, so one check serves both.
      if (method->kind() != json::Kind::String || !http::is_valid_header_name(method->as_string())) {
        return failure("Invalid argument method: expected an HTTP method");
      }
      out.method = method->as_string();
      // The capitals serve the comparison only, so "trace" is refused too; the method goes out as
      // the page wrote it.
      const std::string upper_method = upper(out.method);
      if (upper_method == "CONNECT" || upper_method == "TRACE" || upper_method == "TRACK") {
        return failure("Invalid argument method: " + out.method + " is not allowed");
      }
    }
    if (const json::Value* headers = args->find("headers"); headers != nullptr && !headers->is_null()) {
      if (headers->kind() != json::Kind::Object)
        return failure("Invalid argument headers: expected an object of texts");
      for (const json::Member& member : headers->members()) {
        if (member.value->kind() != json::Kind::String) {
          return failure("Invalid argument headers: expected an object of texts");
        }
        // Refused before the forbidden names are dropped, so CR, LF or NUL never passes unnoticed.
        if (!http::is_valid_header_name(member.key)) {
          return failure("builder error: invalid header name \"" + member.key + "\"");
        }
        if (!http::is_valid_header_value(member.value->as_string())) {
          return failure("builder error: invalid value of header \"" + member.key + "\"");
        }
        if (is_forbidden_header(member.key)) continue;
        out.headers.push_back({member.key, member.value->as_string()});
      }
    }
    std::string body;
    if (const json::Value* value = args->find("body"); value != nullptr && !value->is_null()) {
      if (value->kind() != json::Kind::String)
        return failure("Invalid argument body: expected a text or null");
      body = value->as_string();
      out.body = http::bytes_of(body);
    }
    if (const json::Value* limit = args->find("timeoutMs"); limit != nullptr && !limit->is_null()) {
      if (limit->kind() != json::Kind::Number || limit->as_number().type != json::Number::Type::Unsigned) {
        return failure("Invalid argument timeoutMs: expected a whole number of milliseconds, 0 for none");
      }
      const std::uint64_t ms = limit->as_number().u;
      // 2^40 ms is about 34 years. The cap comes before the cast because a value above the signed
      // 64-bit range would turn into a negative duration.
      constexpr std::uint64_t kMaxMs = std::uint64_t{1} << 40;
      if (ms > 0) out.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kMaxMs)));
    }
    if (!out.timeout) out.timeout = default_timeout_;
    // Empty stands for "no id" from here on, which is why an empty id from the page is refused.
    std::string request_id;
    if (const json::Value* id = args->find("requestId"); id != nullptr && !id->is_null()) {
      if (id->kind() != json::Kind::String || id->as_string().empty() ||
          id->as_string().size() > kMaxRequestIdLength) {
        return failure("Invalid argument requestId: expected a text of 1 to 128 bytes");
      }
      request_id = id->as_string();
    }

    // Comes before the registry, so a refused URL neither enters its id nor uses up an early
    // abort.
    if (!allowed(out.url)) {
      return fetch_failure("forbidden", "URL outside the service API and web-site base URLs");
    }

    std::stop_source stop;
    if (!request_id.empty() && !aborts_->enter(request_id, stop)) {
      return fetch_failure("aborted", "request aborted by the page");
    }
    auto reply = client_.send(out, stop.get_token());
    // Runs before the result is looked at, so each return below leaves no entry behind.
    if (!request_id.empty()) aborts_->leave(request_id, stop);
    if (!reply) {
      const http::HttpError& error = reply.error();
      switch (error.kind) {
        // A request the client itself refuses is a bad argument, so it answers a text like the
        // checks above.
        case http::ErrorKind::InvalidRequest:
          return failure(error.display());
        case http::ErrorKind::Timeout:
          return fetch_failure("timeout", error.display());
        case http::ErrorKind::Cancelled:
          return fetch_failure("aborted", "request aborted by the page");
        default:
          return fetch_failure("network", error.display());
      }
    }
    return success(*reply);
  }

 private:
  bool allowed(const std::string& url) const {
    // libcurl reads a URL only up to a NUL byte: what follows could not be compared.
    if (support::holds_nul(url)) return false;
    auto target = parse_target(url);
    if (!target) return false;
    // Changes the parsed copy alone; the client still sends the URL as the page wrote it.
    target->path = decode_separators(target->path);
    if (ambiguous_path(target->path)) return false;
    for (const Target& base : bases_) {
      if (under(base, *target)) return true;
    }
    return false;
  }

  static bridge::Reply success(const http::Response& reply) {
    // Names in lower case, in order of first arrival; repeated headers joined as fetch does.
    std::vector<std::pair<std::string, std::string>> headers;
    // "Vary: a" followed by "vary: b" becomes one entry, "vary" with "a, b".
    for (const http::Header& header : reply.headers.items()) {
      std::string name = lower(header.name);
      auto it = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; });
      if (it == headers.end()) {
        headers.emplace_back(std::move(name), header.value);
      } else {
        it->second += ", ";
        it->second += header.value;
      }
    }
    std::string_view reason = http::reason_phrase(reply.status);
    // Must match the client's placeholder exactly; a status without a known phrase then gives the
    // page an empty statusText.
    if (reason == "<unknown status code>") reason = "";
    json::Writer out;
    out.begin_object().key("status").number(static_cast<std::int64_t>(reply.status));
    out.key("statusText").string(reason);
    out.key("headers").begin_object();
    for (const auto& [name, value] : headers) {
      // Header bytes need not be UTF-8; the JSON text must be.
      out.key(text_of(name)).string(text_of(value));
    }
    out.end_object();
    out.key("body").string(reply.text());
    out.end_object();
    return json_reply(out.take());
  }

  // Latin-1 reading of bytes that are not UTF-8, as browsers read header bytes.
  static std::string text_of(const std::string& bytes) {
    // Judged as a whole, after joining: one value that is not UTF-8 makes the entire joined text
    // be read as Latin-1.
    if (support::is_valid_utf8(bytes)) return bytes;
    std::string out;
    for (unsigned char c : bytes) {
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        // Two-byte UTF-8 form: 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return out;
  }

  std::vector<Target> bases_;
  std::size_t max_body_;
  std::chrono::milliseconds default_timeout_;
  http::Client client_;
  // Shared with the abort handler, so both must be given the same object.
  std::shared_ptr<Aborts> aborts_;
};

}  // namespace

std::vector<std::string> service_http_bases() {
  std::string api = build::kApiBaseUrl;
  std::string web = build::kWebBaseUrl;
  // Decided at compile time: without test hooks the environment is not read at all.
  if constexpr (build::kTestHooks) {
    if (const char* value = std::getenv("TESSORA_API_BASE_URL"); value != nullptr && *value != '\0')
      api = value;
    if (const char* value = std::getenv("TESSORA_WEB_BASE_URL"); value != nullptr && *value != '\0')
      web = value;
  }
  return {api, web};
}

std::expected<void, std::string> add_http_operations(bridge::OperationTable& table, HttpOptions options) {
  std::vector<Target> bases;
  for (const std::string& base : options.allowed_bases) {
    bool has_query = false;
    auto target = parse_target(base, &has_query);
    // The first bad base ends registration before the table is touched. A query is refused because
    // under() compares paths alone and would ignore it.
    if (!target || has_query || ambiguous_path(target->path)) {
      return std::unexpected("Invalid allowed base URL: " + base);
    }
    bases.push_back(std::move(*target));
  }
  // Owned by both handlers together, so it lives as long as either does.
  auto aborts = std::make_shared<Aborts>();
  table["shell.http.fetch"] = Fetcher(std::move(bases), options.max_body_bytes, options.default_timeout,
                                      std::move(options.client), aborts);
  table["shell.http.abort"] = [aborts](const bridge::Request& request) -> bridge::Reply {
    auto args = parse_args(request);
    if (!args) return args.error();
    auto id = text_arg(*args, "requestId");
    if (!id) return id.error();
    // The reply is the same whether a fetch was stopped or the id was only remembered.
    aborts->abort(*id);
    return json_reply("null");
  };
  return {};
}

}  // namespace tessora::shell::ops
