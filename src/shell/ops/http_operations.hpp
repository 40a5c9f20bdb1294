// The interface's HTTP exchange through the shell: "shell.http.fetch" {url, method, headers, body,
// timeoutMs, requestId} over the core's libcurl client, and "shell.http.abort" {requestId}.
//
// Only URLs under one of the allowed bases are sent: scheme, host (any letter case) and port (the scheme's
// default when absent) must equal the base's, and the path must be the base's path or lie below it at a
// "/" boundary ("https://api.x.example.evil/" and "https://api.x.example/apix" are not under
// "https://api.x.example/api"). The path is judged with "%2F", "%2E" and "%5C" decoded; one with a "." or
// ".." segment (also percent-encoded) or a backslash is refused, since a server may resolve it to another
// place. A refused URL answers the failure object {"kind":"forbidden","message":...} and sends nothing.
//
// Headers: a name or value holding CR, LF or NUL is refused; the names a browser's fetch forbids a page to
// set (Content-Length, Transfer-Encoding, Host, Connection, Cookie, Proxy-*, Sec-*, ...) are dropped, as a
// browser drops them, so the page can never frame the request. The methods CONNECT, TRACE and TRACK are
// refused.
//
// The reply is {status, statusText, headers (names in lower case, repeated headers joined by ", "), body
// (text)} for any status; redirects are answered, never followed. No reply answers {"kind":"network"} and
// the time limit {"kind":"timeout"} (`timeoutMs` 0 or absent: `default_timeout`); a reply body larger than
// `max_body_bytes` is a "network" failure. "shell.http.abort" ends the fetch under way with that
// `requestId` (or the next one, when the abort comes first), which answers {"kind":"aborted"}. Bad
// arguments (and header names or values the client refuses) answer a JSON string. Nothing is logged: header
// values and bodies carry tokens, failure messages name the URL without its query.
//
// Handlers are safe on any thread; each fetch blocks until its exchange ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "shell/bridge/message.hpp"
#include "support/http.hpp"

namespace tessora::shell::ops {

inline constexpr std::size_t kDefaultMaxFetchBody = std::size_t{32} << 20;
inline constexpr std::chrono::milliseconds kDefaultFetchTimeout{60'000};

struct HttpOptions {
  // Absolute http(s) base URLs without query or fragment ("https://api.x.example",
  // "http://127.0.0.1:8080/v1").
  std::vector<std::string> allowed_bases;
  std::size_t max_body_bytes = kDefaultMaxFetchBody;
  // The limit of a fetch that gives none (or 0).
  std::chrono::milliseconds default_timeout = kDefaultFetchTimeout;
  support::http::Client client{support::http::ClientOptions{}};
};

// The service API and web-site base URLs of the build; in test-hook builds TESSORA_API_BASE_URL and
// TESSORA_WEB_BASE_URL replace them when set and not empty.
[[nodiscard]] std::vector<std::string> service_http_bases();

// Adds "shell.http.fetch" and "shell.http.abort". Fails (adding nothing) with "Invalid allowed base URL: " +
// base when a base is not an absolute http(s) URL without query and fragment.
[[nodiscard]] std::expected<void, std::string> add_http_operations(bridge::OperationTable& table,
                                                                   HttpOptions options);

}  // namespace tessora::shell::ops
