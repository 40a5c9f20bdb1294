// HTTP client shared by every caller of the core that speaks HTTP (service API, object stores, the download
// engine, the interface's fetch): blocking requests over libcurl, one connection pool per `Client`.
//
// What it guarantees on every request: TLS peer and host verification on, never verbose, http and https only,
// no redirects followed, no automatic "Content-Type" on bodies, no "Expect: 100-continue", loopback hosts
// (localhost, 127.0.0.1, ::1) never go through a proxy from the environment, header names and values are
// checked before anything is sent. Request bodies are sent from the caller's buffer without a copy.
//
// It owns the transport only: URL building, query encoding of the callers' own schemes, signing, retries
// and the meaning of statuses belong to the callers. It never logs (URLs and headers may carry secrets).
//
// Thread safety: a `Client` and its copies may be used from any number of threads at once; `send` blocks the
// calling thread (run it on the blocking pool, never on the GTK main thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessora::support::http {

// One header line, name and value as given (no folding, no trimming).
struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

// Response headers in arrival order; lookups ignore ASCII letter case of the name.
class Headers {
 public:
  Headers() = default;
  explicit Headers(std::vector<Header> items) : items_(std::move(items)) {}

  // Value of the first header named `name`, or nullopt. The view lives as long as this object.
  [[nodiscard]] std::optional<std::string_view> get(std::string_view name) const;
  // Values of every header named `name`, in arrival order.
  [[nodiscard]] std::vector<std::string_view> get_all(std::string_view name) const;
  [[nodiscard]] bool contains(std::string_view name) const { return get(name).has_value(); }
  [[nodiscard]] const std::vector<Header>& items() const { return items_; }
  [[nodiscard]] bool empty() const { return items_.empty(); }

  void add(std::string name, std::string value);

 private:
  std::vector<Header> items_;
};

struct Response;

// A request. Headers are sent in the order given. `body` is not copied: REQUIRES the bytes it views stay
// alive and unchanged until `send` returns. An empty body on POST/PUT/PATCH sends "Content-Length: 0";
// GET, HEAD and DELETE without body send no body at all.
struct Request {
  std::string method = "GET";  // upper case, an HTTP token ("GET", "HEAD", "POST", "PUT", "DELETE", ...)
  std::string url;             // absolute http:// or https:// URL, already encoded by the caller
  std::vector<Header> headers;
  std::span<const std::uint8_t> body;
  // Override the client's limits for this request (see ClientOptions).
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Ends the request with a Timeout when less than one byte a second has arrived for this long (a peer that
  // went silent after connecting). nullopt: no such limit.
  std::optional<std::chrono::seconds> stall_timeout;
  // Most reply body bytes kept; a longer body ends the request with a Transport error "reply body larger
  // than N bytes" (with the status). nullopt: no limit.
  std::optional<std::size_t> max_body;
  // When set, the reply body goes to this function chunk by chunk as it arrives instead of into
  // `Response::body` (which stays empty); `head` holds the status and headers of the final reply. Returning
  // false ends the request with a Transport error "reply body refused by the receiver". Runs on the thread
  // that called `send`; `max_body` still counts the bytes.
  std::function<bool(const Response& head, std::span<const std::uint8_t> chunk)> body_sink;
};

// A view of text bytes as a request body (no copy; the text must outlive the request).
[[nodiscard]] inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct Response {
  int status = 0;
  Headers headers;  // of the final response (interim 1xx and proxy replies are dropped)
  std::vector<std::uint8_t> body;

  [[nodiscard]] bool is_success() const { return status >= 200 && status <= 299; }
  // The body decoded to UTF-8 by the charset of the "Content-Type" header (UTF-8 when none or unknown; a
  // byte-order mark wins over the label). Undecodable bytes become U+FFFD. Never fails.
  [[nodiscard]] std::string text() const;
};

enum class ErrorKind {
  InvalidRequest,  // refused before anything was sent: bad URL, method, header name or value
  Connect,         // no connection: name lookup, refused, reset during connect, TLS handshake or verification
  Timeout,         // a time limit ran out (connect limit or whole-request limit)
  Transport,       // the connection failed while sending the request or receiving the reply
  Cancelled,       // the caller's stop token was triggered
};

// Why a request failed. `display()` is the text callers embed ("Failed to request STS credentials: " + ...)
// and what `CommandError::from_http_error` carries:
//   InvalidRequest: "builder error: <detail>"
//   before a reply: "error sending request for url (<url>): <detail>"   (Timeout detail: "operation timed
//   out") in the body:    "error decoding response body: <detail>" Cancelled:      "request cancelled"
// <url> has no query and no user info, so tokens in a query never reach an error text.
struct HttpError {
  ErrorKind kind = ErrorKind::Transport;
  std::string detail;
  std::string url;            // redacted as above
  std::optional<int> status;  // set when the reply's status line had arrived (the failure hit the body)

  [[nodiscard]] bool is_timeout() const { return kind == ErrorKind::Timeout; }
  [[nodiscard]] bool is_connect() const { return kind == ErrorKind::Connect; }
  // True when the status and headers had arrived and reading the body failed.
  [[nodiscard]] bool in_body() const { return status.has_value(); }
  [[nodiscard]] std::string display() const;
};

struct ClientOptions {
  // Whole request, from the start of connecting until the last body byte. nullopt: no limit.
  std::optional<std::chrono::milliseconds> timeout;
  // Connection set-up including TLS. nullopt: libcurl's default (300 s).
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Pooled connections idle longer than this are not reused.
  std::chrono::seconds idle_timeout{90};
};

// A connection pool (DNS cache, connections, TLS sessions) with default limits. Copies are cheap handles on
// the same pool; a newly constructed Client has a pool of its own. Construction never fails.
class Client {
 public:
  explicit Client(ClientOptions options = {});

  // Sends `request` and reads the whole reply. Any status is a success here; callers judge statuses.
  // Fails with InvalidRequest before sending when the method, URL, a header name or a header value is
  // invalid (a value byte 0-8, 10-31 or 127; a name that is not an HTTP token). A triggered `stop` ends the
  // transfer promptly with Cancelled.
  [[nodiscard]] std::expected<Response, HttpError> send(const Request& request,
                                                        std::stop_token stop = {}) const;

  [[nodiscard]] const ClientOptions& options() const;

 private:
  class Pool;
  std::shared_ptr<Pool> pool_;
};

// Canonical reason phrase ("OK", "Forbidden", "Internal Server Error"), "<unknown status code>" otherwise.
[[nodiscard]] std::string_view reason_phrase(int status);
// Status in its display form: the three-digit code, a blank and the reason phrase ("500 Internal Server
// Error").
[[nodiscard]] std::string status_text(int status);

// Header checks used by `send`; callers that must report a bad value their own way check first.
// Valid value: no byte 0-8, 10-31 or 127 (tab and bytes >= 128 are allowed).
[[nodiscard]] bool is_valid_header_value(std::string_view value);
// Valid name: a non-empty HTTP token (letters, digits and !#$%&'*+-.^_`|~).
[[nodiscard]] bool is_valid_header_name(std::string_view name);

// RFC 3986 percent-encoding keeping only unreserved bytes (A-Z a-z 0-9 - . _ ~), and "/" when `keep_slash`;
// every other byte becomes "%" and two upper-case hex digits.
[[nodiscard]] std::string percent_encode(std::string_view text, bool keep_slash = false);
// The bytes of a percent-encoded text ("+" stays "+"); none when a "%" is not followed by two hex digits.
[[nodiscard]] std::optional<std::string> percent_decode(std::string_view text);

}  // namespace tessora::support::http
