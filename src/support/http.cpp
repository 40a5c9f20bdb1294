// The libcurl side of support/http: one share handle (DNS, connections, TLS sessions) per pool, one easy
// handle per request, driven by a private multi handle so that a stop request can wake the transfer at once.
#include "support/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>

namespace tessora::support::http {
namespace {

// libcurl's global state, set up once and never torn down (other threads may still be sending at exit).
CURLcode global_init() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  return rc;
}

bool is_token_char(unsigned char c) {
  const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return alnum ||
         (c != 0 && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos);
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto la = (a[i] >= 'A' && a[i] <= 'Z') ? a[i] - 'A' + 'a' : a[i];
    const auto lb = (b[i] >= 'A' && b[i] <= 'Z') ? b[i] - 'A' + 'a' : b[i];
    if (la != lb) return false;
  }
  return true;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// scheme://host[:port]/path of a valid URL: user info, query and fragment may hold secrets.
std::optional<std::string> redacted_url(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return std::nullopt;
  const std::string s = scheme;
  curl_free(scheme);
  if (!iequals(s, "http") && !iequals(s, "https")) return std::nullopt;
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_OPTIONS, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) return std::nullopt;
  std::string result = out;
  curl_free(out);
  return result;
}

// The environment's no-proxy list plus the loopback names, so local peers never go through a proxy
// (setting CURLOPT_NOPROXY replaces the environment's list, which must keep working for other hosts).
std::string no_proxy_list() {
  const char* env = std::getenv("no_proxy");
  if (env == nullptr || *env == '\0') env = std::getenv("NO_PROXY");
  std::string list = env != nullptr ? env : "";
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.1,::1";
}

constexpr long kMaxPooledConnections = 32;
// Bodies this large (upload parts) go through a larger libcurl upload buffer than its 64 KiB default: fewer
// sends and loop turns per MiB. It stays below malloc's mmap threshold (128 KiB), so freeing it never raises
// that threshold and grows the per-thread heaps.
constexpr std::size_t kLargeBody = std::size_t{1} << 20;
constexpr long kLargeBodyUploadBuffer = 120L << 10;

long limit_ms(std::chrono::milliseconds d) {
  // libcurl reads 0 as "no limit"; a zero limit must still expire.
  return d.count() <= 0 ? 1L : static_cast<long>(d.count());
}

struct Transfer {
  Response response;
  bool final_headers = false;  // the blank line after a final (non-1xx) status arrived
  std::stop_token stop;
  std::optional<std::size_t> max_body;
  bool too_large = false;
  const std::function<bool(const Response&, std::span<const std::uint8_t>)>* sink = nullptr;
  std::size_t received = 0;  // body bytes so far, kept or handed to the sink
  bool refused = false;      // the sink returned false
};

void take_header_line(Transfer* t, std::string_view line);

// Callbacks run inside libcurl's C frames: no exception may leave them (a short count aborts the transfer).
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  const std::size_t n = size * count;
  try {
    take_header_line(static_cast<Transfer*>(user), std::string_view(data, n));
  } catch (...) {
    return 0;
  }
  return n;
}

void take_header_line(Transfer* t, std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response (after an interim 1xx or a proxy's CONNECT reply): start over.
    t->response.headers = Headers();
    t->final_headers = false;
    const std::size_t sp = line.find(' ');
    t->response.status = 0;
    if (sp != std::string_view::npos) {
      for (std::size_t i = sp + 1; i < line.size() && i <= sp + 3 && line[i] >= '0' && line[i] <= '9'; ++i) {
        t->response.status = t->response.status * 10 + (line[i] - '0');
      }
    }
    return;
  }
  if (line.empty()) {
    if (t->response.status >= 200) t->final_headers = true;
    return;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->response.headers.empty()) {
    // Obsolete line folding: the continuation joins the previous value.
    auto items = t->response.headers.items();
    std::string_view more = line;
    while (!more.empty() && (more.front() == ' ' || more.front() == '\t')) more.remove_prefix(1);
    items.back().value += " ";
    items.back().value += more;
    t->response.headers = Headers(std::move(items));
    return;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->response.headers.add(std::string(line.substr(0, colon)), std::string(value));
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->max_body && n > *t->max_body - std::min(*t->max_body, t->received)) {
    t->too_large = true;
    return 0;
  }
  t->received += n;
  try {
    if (t->sink != nullptr) {
      if (!(*t->sink)(t->response, {reinterpret_cast<const std::uint8_t*>(data), n})) {
        t->refused = true;
        return 0;
      }
      return n;
    }
    t->response.body.insert(t->response.body.end(), reinterpret_cast<std::uint8_t*>(data),
                            reinterpret_cast<std::uint8_t*>(data) + n);
  } catch (...) {
    return 0;
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

ErrorKind kind_of(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return ErrorKind::Connect;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return ErrorKind::InvalidRequest;
    case CURLE_ABORTED_BY_CALLBACK:
      return ErrorKind::Cancelled;
    default:
      return ErrorKind::Transport;
  }
}

HttpError invalid(std::string detail, std::string url = {}) {
  return HttpError{ErrorKind::InvalidRequest, std::move(detail), std::move(url), std::nullopt};
}

}  // namespace

class Client::Pool {
 public:
  explicit Pool(ClientOptions o) : options(std::move(o)) {
    if (global_init() != CURLE_OK) return;
    share = curl_share_init();
    if (share == nullptr) return;  // requests still work, without reuse between them
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  ~Pool() {
    if (share != nullptr) curl_share_cleanup(share);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  ClientOptions options;
  CURLSH* share = nullptr;

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->locks_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Pool*>(user)->locks_[index(data)].unlock();
  }
  static std::size_t index(curl_lock_data data) {
    const auto i = static_cast<std::size_t>(data);
    return i < kLocks ? i : 0;
  }
  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  std::array<std::mutex, kLocks> locks_;
};

Client::Client(ClientOptions options) : pool_(std::make_shared<Pool>(std::move(options))) {}

const ClientOptions& Client::options() const {
  return pool_->options;
}

std::expected<Response, HttpError> Client::send(const Request& request, std::stop_token stop) const {
  if (request.method.empty()) return std::unexpected(invalid("empty method"));
  for (unsigned char c : request.method) {
    if (!is_token_char(c)) return std::unexpected(invalid("invalid HTTP method"));
  }
  for (unsigned char c : request.url) {
    // Bytes libcurl would pass on (or reject late) and that could split the request line.
    if (c <= 0x20 || c == 0x7F) return std::unexpected(invalid("invalid URL: control character or blank"));
  }
  const std::optional<std::string> url = redacted_url(request.url);
  if (!url) return std::unexpected(invalid("invalid URL, or a scheme other than http and https"));

  bool has_content_type = false;
  bool has_expect = false;
  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto append = [&list](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    (void)list.release();
    list.reset(next);
    return true;
  };
  for (const Header& h : request.headers) {
    if (!is_valid_header_name(h.name)) {
      return std::unexpected(invalid("invalid header name \"" + h.name + "\"", *url));
    }
    // The value may be a secret: name the header, never echo the value.
    if (!is_valid_header_value(h.value)) {
      return std::unexpected(invalid("invalid value of header \"" + h.name + "\"", *url));
    }
    has_content_type = has_content_type || iequals(h.name, "content-type");
    has_expect = has_expect || iequals(h.name, "expect");
    // libcurl reads "Name:" as "remove this header"; "Name;" sends it with an empty value.
    if (!append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) {
      return std::unexpected(invalid("out of memory", *url));
    }
  }

  if (global_init() != CURLE_OK) {
    return std::unexpected(HttpError{ErrorKind::Transport, "HTTP library failed to initialise", *url, {}});
  }
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(HttpError{ErrorKind::Transport, "out of memory", *url, {}});
  CURL* e = easy.get();

  const std::string& m = request.method;
  const bool sends_body = !request.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
  if (sends_body) {
    static const char kEmpty[] = "";
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS,
                     request.body.empty() ? kEmpty : reinterpret_cast<const char*>(request.body.data()));
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    if (request.body.size() >= kLargeBody)
      curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kLargeBodyUploadBuffer);
    // libcurl would add a form content type to every body.
    if (!has_content_type && !append("Content-Type:")) return std::unexpected(invalid("out of memory", *url));
  } else if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (m != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  // Peers that ignore 100-continue would cost a second of waiting per large body.
  if (!has_expect && !append("Expect:")) return std::unexpected(invalid("out of memory", *url));

  Transfer transfer;
  transfer.stop = stop;
  transfer.max_body = request.max_body;
  if (request.body_sink) transfer.sink = &request.body_sink;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  const std::string no_proxy = no_proxy_list();
  const ClientOptions& o = pool_->options;

  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  // The URL is sent as the caller built and signed it: no squashing of "/./" or "/../" segments.
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // HTTP/1.1 only: a multiplexed HTTP/2 connection in a pool shared across threads is not safe in libcurl.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(o.idle_timeout.count()));
  if (pool_->share != nullptr) curl_easy_setopt(e, CURLOPT_SHARE, pool_->share);
  if (auto t = request.timeout ? request.timeout : o.timeout)
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, limit_ms(*t));
  if (auto t = request.connect_timeout ? request.connect_timeout : o.connect_timeout) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, limit_ms(*t));
  }
  // A peer that is gone is noticed even by a request without a stall limit (a long completion).
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 15L);
  if (request.stall_timeout) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME,
                     std::max(1L, static_cast<long>(request.stall_timeout->count())));
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer.data());

  // A private multi handle lets a stop request wake the wait at once instead of at the next progress tick.
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return std::unexpected(HttpError{ErrorKind::Transport, "out of memory", *url, {}});
  // The pool's cache takes its size from the multi handle; the default (4 per transfer) would close
  // connections that parallel callers are about to reuse.
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxPooledConnections);
  curl_multi_add_handle(multi, e);
  CURLcode rc = CURLE_OK;
  bool cancelled = false;
  {
    std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
    int running = 1;
    while (true) {
      if (stop.stop_requested()) {
        cancelled = true;
        break;
      }
      curl_off_t sent_before = 0;
      if (sends_body) curl_easy_getinfo(e, CURLINFO_SIZE_UPLOAD_T, &sent_before);
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        rc = CURLE_OUT_OF_MEMORY;
        break;
      }
      if (running == 0) break;
      // libcurl sends at most one upload buffer per perform and checks the socket itself first: while the
      // body goes out, the next perform follows at once, and only a perform that sent nothing waits.
      if (sends_body) {
        curl_off_t sent_after = 0;
        curl_easy_getinfo(e, CURLINFO_SIZE_UPLOAD_T, &sent_after);
        if (sent_after != sent_before) continue;
      }
      mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        rc = CURLE_OUT_OF_MEMORY;
        break;
      }
    }
    if (!cancelled && rc == CURLE_OK) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) rc = msg->data.result;
      }
    }
  }
  curl_multi_remove_handle(multi, e);
  curl_multi_cleanup(multi);

  if (cancelled) rc = CURLE_ABORTED_BY_CALLBACK;
  if (rc == CURLE_OK) return std::move(transfer.response);

  HttpError error;
  error.kind = kind_of(rc);
  error.url = *url;
  if (transfer.final_headers) error.status = transfer.response.status;
  if (error.kind == ErrorKind::Timeout) {
    error.detail = "operation timed out";
  } else if (error.kind == ErrorKind::Cancelled) {
    error.detail = "request cancelled";
  } else if (transfer.refused) {
    error.kind = ErrorKind::Transport;
    error.detail = "reply body refused by the receiver";
  } else if (transfer.too_large) {
    error.kind = ErrorKind::Transport;
    error.detail = "reply body larger than " + std::to_string(*request.max_body) + " bytes";
  } else if (error_buffer[0] != '\0') {
    error.detail = error_buffer.data();
  } else {
    error.detail = curl_easy_strerror(rc);
  }
  return std::unexpected(std::move(error));
}

}  // namespace tessora::support::http
