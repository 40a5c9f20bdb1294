/*
 * Turns a request path into an embedded asset with its media type and, for HTML, a completed
 * content security policy. The path is normalised by request_path, then serve tries a fixed list
 * of keys and takes the first that unpacks. For a page, page_policy splits the policy into
 * directives, adds the page's hashes and joins them again. The functions share no changing state.
 */
#include "shell/assets/serve.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "support/utf8.hpp"

namespace tessora::shell::assets {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Works in two passes, because one character may be spread over several escapes: "%C3%A9" must
// become two bytes before they can be checked as UTF-8.
std::string percent_decode_lossy(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two more characters: "%41" becomes "A", while "%4" at the end or "%zz" is
    // copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    if (const auto ch = support::decode_utf8(bytes, i)) {
      out.append(bytes, i, ch->length);
      i += ch->length;
    } else {
      // Replaces a single byte and retries at the next one, so valid text after a bad byte is
      // kept.
      support::append_utf8(out, U'\uFFFD');
      ++i;
    }
  }
  return out;
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> directives;
  constexpr std::string_view kBlank = " \t\r\n\f";
  while (!policy.empty()) {
    const std::size_t semi = policy.find(';');
    std::string_view part = policy.substr(0, semi);
    // Without a semicolon this was the last part, and the emptied view ends the loop.
    policy = semi == std::string_view::npos ? std::string_view{} : policy.substr(semi + 1);
    Directive d;
    while (!part.empty()) {
      const std::size_t start = part.find_first_not_of(kBlank);
      if (start == std::string_view::npos) break;
      part.remove_prefix(start);
      // find_first_of gives npos for the last word; min turns that into the rest of the part. The
      // first word becomes the name, later ones the sources.
      const std::size_t end = std::min(part.find_first_of(kBlank), part.size());
      (d.name.empty() ? d.name : d.sources.emplace_back()) = std::string(part.substr(0, end));
      part.remove_prefix(end);
    }
    if (!d.name.empty()) directives.push_back(std::move(d));
  }
  return directives;
}

void add_hashes(std::vector<Directive>& directives, std::string_view name, HashKind kind,
                std::span<const SourceHash> hashes) {
  std::vector<std::string> add;
  for (const SourceHash& h : hashes) {
    if (h.kind == kind) add.emplace_back(h.text);
  }
  // Leaves before the lookup, so a policy without hashes of this kind does not gain an empty
  // directive.
  if (add.empty()) return;
  auto it =
      std::find_if(directives.begin(), directives.end(), [&](const Directive& d) { return d.name == name; });
  if (it == directives.end()) it = directives.insert(directives.end(), Directive{std::string(name), {}});
  // A new script-src replaces the fallback to default-src, so without 'self' the page's own script
  // files would no longer be allowed.
  if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end()) {
    it->sources.insert(it->sources.begin(), "'self'");
  }
  it->sources.insert(it->sources.end(), add.begin(), add.end());
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string request_path(std::string_view path) {
  // The slash is cut before decoding, so an escaped one survives: "/a/" gives "a", but "/a%2F"
  // gives "a/". A bare "/" becomes empty and so "index.html".
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = percent_decode_lossy(path);
  if (decoded.empty()) return "index.html";
  if (decoded.front() == '/') decoded.erase(0, 1);
  return decoded;
}

std::string page_policy(std::string_view policy, std::span<const SourceHash> hashes) {
  std::vector<Directive> directives = parse_policy(policy);
  add_hashes(directives, "script-src", HashKind::Script, hashes);
  add_hashes(directives, "style-src", HashKind::Style, hashes);
  std::string out;
  for (const Directive& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const std::string& s : d.sources) out += " " + s;
  }
  return out;
}

std::string media_type(std::string_view key, std::string_view content) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kTypes{{
      {"html", "text/html"},        {"htm", "text/html"},
      {"js", "text/javascript"},    {"mjs", "text/javascript"},
      {"css", "text/css"},          {"json", "application/json"},
      {"map", "application/json"},  {"svg", "image/svg+xml"},
      {"png", "image/png"},         {"gif", "image/gif"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
      {"webp", "image/webp"},       {"ico", "image/vnd.microsoft.icon"},
      {"woff", "font/woff"},        {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},          {"otf", "font/otf"},
      {"wasm", "application/wasm"}, {"txt", "text/plain"},
  }};
  const std::size_t slash = key.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  // A dot at the start of the name marks no extension, so ".txt" is judged by its content.
  // Searching the name alone keeps dots in folder names out of it.
  if (const std::size_t dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) {
    std::string ext(name.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(), ascii_lower);
    for (const auto& [e, type] : kTypes) {
      if (e == ext) return std::string(type);
    }
  }
  if (content.find('\0') == std::string_view::npos && support::is_valid_utf8(content)) return "text/plain";
  return "application/octet-stream";
}

std::expected<ServedAsset, std::string> serve(const InterfaceAssets& assets, std::string_view path,
                                              std::string_view policy) {
  const std::string p = request_path(path);
  // For "/about" these are "/about", "/about.html", "/about/index.html" and "/index.html". The
  // last one answers unknown paths with the start page.
  const std::array<std::string, 4> candidates{"/" + p, "/" + p + ".html", "/" + p + "/index.html",
                                              "/index.html"};
  for (const std::string& key : candidates) {
    std::optional<std::string> body = assets.get(key);
    if (!body) continue;
    // Braces evaluate their items from left to right, so media_type reads the body before it is
    // moved out. Swapping the fields would hand it a moved-from string.
    ServedAsset served{key, media_type(key, *body), std::move(*body), std::nullopt};
    if (key.ends_with(".html")) {
      const std::vector<SourceHash> hashes = assets.page_hashes(key);
      served.content_security_policy = page_policy(policy, hashes);
    }
    return served;
  }
  return std::unexpected(std::string(kAssetNotFound));
}

}  // namespace tessora::shell::assets
