// The text side of support/http: reason phrases, header checks, percent-encoding, header lookup and the
// charset decoding of response bodies. Nothing here touches libcurl.
#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "support/http.hpp"
#include "support/utf8.hpp"

namespace tessora::support::http {
namespace {

// ASCII only and independent of the locale: bytes from 128 up pass through unchanged, so a header
// name or charset label compares the same on every system.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
  // Equal lengths are checked first, which keeps b[i] in range for every index of a.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Strips blanks and tabs from both ends and returns a view into the caller's text; input made only
// of blanks gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

constexpr std::uint32_t kReplacement = 0xFFFD;

// Lossy UTF-8: each maximal ill-formed subsequence becomes one U+FFFD (the WHATWG decoder's rule).
std::string decode_utf8(std::span<const std::uint8_t> in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const std::uint8_t b = in[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t need = 0;
    std::uint32_t cp = 0;
    // Bounds for the next continuation byte. Only the first one after the lead is ever narrower
    // than 80-BF, and those narrower bounds reject bad sequences before any code point is built.
    std::uint8_t lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms of ASCII; they fall to
    // the last branch and cost one U+FFFD each.
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2, cp = b & 0x0F;
      // E0 followed by 80-9F would be an overlong form of a code point below U+0800.
      if (b == 0xE0) lo = 0xA0;
      // ED followed by A0-BF would encode a surrogate, D800-DFFF, which is not a character.
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3, cp = b & 0x07;
      // The same two limits for four bytes: F0 needs 90 or more to reach U+10000, and F4 must stay
      // at 8F or below so as not to pass U+10FFFF.
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      support::append_utf8(out, kReplacement);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (std::size_t k = 0; k < need; ++k, ++j) {
      // Running out of input counts as a broken sequence too; j then equals the input size and the
      // outer loop ends after one U+FFFD.
      if (j >= in.size() || in[j] < lo || in[j] > hi) {
        ok = false;
        break;
      }
      // Each continuation byte adds six bits: E2 82 AC gives 2, then 0x82, then 0x20AC.
      cp = (cp << 6) | (in[j] & 0x3F);
      lo = 0x80, hi = 0xBF;
    }
    if (!ok) {
      support::append_utf8(out, kReplacement);
      // The breaking byte may itself be valid, so it is decoded again: E2 82 41 gives U+FFFD and
      // "A". At least the lead byte has been consumed, so the loop always advances.
      i = j;  // resume at the byte that broke the sequence
      continue;
    }
    support::append_utf8(out, cp);
    i = j;
  }
  return out;
}

std::string decode_utf16(std::span<const std::uint8_t> in, bool big_endian) {
  std::string out;
  out.reserve(in.size());
  // Reads the two bytes at `at` and `at + 1` in the chosen order; callers check that both exist.
  auto unit = [&](std::size_t at) -> std::uint32_t {
    return big_endian ? (std::uint32_t{in[at]} << 8) | in[at + 1] : (std::uint32_t{in[at + 1]} << 8) | in[at];
  };
  std::size_t i = 0;
  while (i + 1 < in.size()) {
    const std::uint32_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < in.size()) {
        const std::uint32_t v = unit(i);
        if (v >= 0xDC00 && v <= 0xDFFF) {
          i += 2;
          // Each half carries ten bits above U+10000: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
          // U+1F600.
          support::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
          continue;
        }
      }
      // A high surrogate without its partner. The unit after it was only peeked at, i has not
      // moved past it, so the next round decodes it on its own.
      support::append_utf8(out, kReplacement);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      support::append_utf8(out, kReplacement);
    } else {
      support::append_utf8(out, u);
    }
  }
  if (i < in.size()) support::append_utf8(out, kReplacement);  // odd trailing byte
  return out;
}

// windows-1252, which is also what web clients use for the labels iso-8859-1 and us-ascii.
std::string decode_windows_1252(std::span<const std::uint8_t> in) {
  static constexpr std::array<std::uint16_t, 32> k80 = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  out.reserve(in.size());
  // Only 80-9F differ from Unicode; every other byte is its own code point. Five table entries
  // (81, 8D, 8F, 90, 9D) map to themselves, so no byte is undecodable here.
  for (std::uint8_t b : in) support::append_utf8(out, (b >= 0x80 && b < 0xA0) ? k80[b - 0x80] : b);
  return out;
}

// Any other charset iconv knows; an invalid or cut-off sequence costs one byte and one U+FFFD.
std::optional<std::string> decode_iconv(std::span<const std::uint8_t> in, const std::string& charset) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  // The only way to get nullopt: iconv does not know the label. Bad bytes in the body never cause
  // it.
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  std::array<char, 4096> buffer{};
  // iconv takes a non-const pointer for historical reasons but does not write to the input; it
  // moves src and src_left past what it has converted.
  char* src = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
  std::size_t src_left = in.size();
  while (src_left > 0) {
    char* dst = buffer.data();
    std::size_t dst_left = buffer.size();
    const std::size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
    // Appended before the result is looked at, because a failing call may still have converted the
    // bytes ahead of the failure.
    out.append(buffer.data(), buffer.size() - dst_left);
    if (rc == static_cast<std::size_t>(-1)) {
      // The output buffer is full, which is no data error: src already points at the unconverted
      // rest and the next round starts with an empty buffer.
      if (errno == E2BIG) continue;
      support::append_utf8(out, kReplacement);
      ++src;
      --src_left;
      // Puts the converter back in its initial shift state, so that a stateful charset does not
      // carry half-read state past the skipped byte.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

// Returns the first charset parameter in lower case and without quotes, which is the form `text()`
// compares against. `text/html; Charset="UTF-8"` gives utf-8. No parameter and an empty value both
// give an empty string.
std::string charset_of(std::string_view content_type) {
  // Starting at the first semicolon skips the media type itself.
  std::size_t semi = content_type.find(';');
  while (semi != std::string_view::npos) {
    std::string_view rest = content_type.substr(semi + 1);
    const std::size_t next = rest.find(';');
    std::string_view param = trim(rest.substr(0, next));
    const std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && iequals(trim(param.substr(0, eq)), "charset")) {
      std::string_view value = trim(param.substr(eq + 1));
      // Two characters at least, so that a lone quote is not taken for both the opening and the
      // closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      std::string label;
      for (char c : value) label.push_back(lower(c));
      return label;
    }
    // next counts from the start of rest, which is semi + 1, so it is turned back into a position
    // in content_type: in "a;b;c", semi 1 and next 1 give 3.
    semi = next == std::string_view::npos ? next : semi + 1 + next;
  }
  return {};
}

}  // namespace

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const Header& h : items_) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const Header& h : items_) {
    if (iequals(h.name, name)) values.emplace_back(h.value);
  }
  return values;
}

void Headers::add(std::string name, std::string value) {
  // Growing the vector may move the stored strings, so views taken earlier from `get` or `get_all`
  // must not be used after an add.
  items_.push_back({std::move(name), std::move(value)});
}

std::string Response::text() const {
  std::span<const std::uint8_t> bytes(body);
  // The byte-order marks are tested before the header is read, and each is cut off so that it does
  // not show up as U+FEFF in the text. A body starting FF FE is read as UTF-16 even when labelled
  // utf-8.
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    return decode_utf8(bytes.subspan(3));
  }
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) return decode_utf16(bytes.subspan(2), false);
  if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) return decode_utf16(bytes.subspan(2), true);

  const std::string charset = charset_of(headers.get("content-type").value_or(""));
  if (charset.empty() || charset == "utf-8" || charset == "utf8" || charset == "unicode-1-1-utf-8") {
    return decode_utf8(bytes);
  }
  // Without a mark, plain "utf-16" is taken as little-endian.
  if (charset == "utf-16" || charset == "utf-16le") return decode_utf16(bytes, false);
  if (charset == "utf-16be") return decode_utf16(bytes, true);
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "l1" || charset == "us-ascii" ||
      charset == "ascii" || charset == "windows-1252" || charset == "cp1252" || charset == "iso_8859-1") {
    return decode_windows_1252(bytes);
  }
  // Labels handled above never reach iconv; this is for the rest, such as shift_jis.
  if (auto decoded = decode_iconv(bytes, charset)) return *std::move(decoded);
  return decode_utf8(bytes);  // unknown label: the default
}

std::string HttpError::display() const {
  // These two kinds are settled before `in_body()` is asked, so their text is the same whether or
  // not a status is set. Timeout, Connect and Transport share the wording below and differ only in
  // detail.
  switch (kind) {
    case ErrorKind::InvalidRequest:
      return "builder error: " + detail;
    case ErrorKind::Cancelled:
      return "request cancelled";
    default:
      break;
  }
  if (in_body()) return "error decoding response body: " + detail;
  // url goes in as stored; whoever fills the struct must have removed query and user info already.
  return "error sending request for url (" + url + "): " + detail;
}

// The views point at string literals and stay valid for the whole run.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "<unknown status code>";
  }
}

std::string status_text(int status) {
  std::string code = std::to_string(status);
  // Pads to three digits: 7 becomes "007". A negative number is left as it is, since zeros ahead
  // of the minus sign would garble it.
  if (status >= 0 && code.size() < 3) code.insert(0, 3 - code.size(), '0');
  return code + " " + std::string(reason_phrase(status));
}

bool is_valid_header_value(std::string_view value) {
  // unsigned char matters: where char is signed, bytes from 128 up would be negative and fail the
  // < 0x20 test. CR and LF are among the refused bytes, so a value cannot begin a new header line.
  // An empty value passes.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::strchr("!#$%&'*+-.^_`|~", c) == nullptr) return false;
    // strchr also matches the terminating zero of its list, so a zero byte gets past the test
    // above and has to be refused here.
    if (c == 0) return false;
  }
  return true;
}

std::optional<std::string> percent_decode(std::string_view text) {
  const auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: "%4" is refused, while "%41" has its last digit at i +
    // 2 = 2, below the size of 3.
    if (i + 2 >= text.size()) return std::nullopt;
    const int h = hex(text[i + 1]), l = hex(text[i + 2]);
    if (h < 0 || l < 0) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, a slash. Any byte value can result, zero included, so the
    // output need not be valid text.
    out += static_cast<char>(h * 16 + l);
    i += 2;
  }
  return out;
}

std::string percent_encode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // unsigned char keeps c >> 4 within 0-15 for bytes from 128 up, as the kHex index needs. The
  // UTF-8 bytes C3 A9 become "%C3%A9". "%" is not unreserved, so text that is already encoded gets
  // encoded again: "%20" becomes "%2520".
  for (unsigned char c : text) {
    const bool unreserved = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace tessora::support::http
