// Build tool: turns the built interface (<build>/interface) into the C++ source of the embedded asset table.
//
//   embed_assets <dist folder> <output .cpp> <brotli quality 0-11> <icon.rgba>
//
// Every file becomes one Brotli stream keyed by its "/"-prefixed path (entries sorted by key). Beside them it
// writes the global script hashes (SHA-256 of every ".js" file, in key order), the hashes of the inline
// script and style texts of every ".html" page, and the default window icon: the given 256x256 straight RGBA
// pixels.
// The output defines the functions declared in src/shell/assets/embedded_table.hpp.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kIconSize = 256;

struct Asset {
  std::string key;
  std::string content;
  std::string compressed;
};

struct Hash {
  bool style = false;
  std::string text;  // 'sha256-<base64>'
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  if (!in.good() && !in.eof()) {
    std::cerr << "embed_assets: cannot read " << path << "\n";
    std::exit(1);
  }
  return out.str();
}

std::string source_hash(std::string_view data) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> b64{};
  const int n = EVP_EncodeBlock(b64.data(), digest.data(), SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64.data()), static_cast<std::size_t>(n)) +
         "'";
}

bool is_text(std::string_view key) {
  for (std::string_view ext : {".html", ".js", ".css", ".json", ".svg", ".txt", ".map"}) {
    if (key.ends_with(ext)) return true;
  }
  return false;
}

std::string compress(const std::string& data, int quality, bool text) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  if (out.empty()) out.resize(16);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC,
                             data.size(), reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    std::cerr << "embed_assets: compression failed\n";
    std::exit(1);
  }
  out.resize(size);
  return out;
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::size_t find_tag(std::string_view text, std::string_view tag, std::size_t from) {
  // Case-insensitive "<tag" followed by a blank, "/" or ">".
  for (std::size_t i = text.find('<', from); i != std::string_view::npos; i = text.find('<', i + 1)) {
    if (i + 1 + tag.size() >= text.size()) return std::string_view::npos;
    bool same = true;
    for (std::size_t k = 0; k < tag.size() && same; ++k) same = lower(text[i + 1 + k]) == tag[k];
    const char next = text[i + 1 + tag.size()];
    if (same && (next == '>' || next == '/' || next == ' ' || next == '\t' || next == '\n' || next == '\r')) {
      return i;
    }
  }
  return std::string_view::npos;
}

// Hashes of the text content of every script and style element of a page, first seen first, no repeats.
std::vector<Hash> page_hashes(std::string_view page) {
  std::vector<Hash> hashes;
  for (const bool style : {false, true}) {
    const std::string_view tag = style ? "style" : "script";
    const std::string close = style ? "</style" : "</script";
    for (std::size_t at = find_tag(page, tag, 0); at != std::string_view::npos;
         at = find_tag(page, tag, at + 1)) {
      const std::size_t open_end = page.find('>', at);
      if (open_end == std::string_view::npos) break;
      std::size_t end = open_end + 1;
      for (; end < page.size(); ++end) {
        if (page[end] != '<') continue;
        std::string_view rest = page.substr(end, close.size());
        std::string low;
        for (char c : rest) low.push_back(lower(c));
        if (low == close) break;
      }
      if (end >= page.size()) break;
      Hash h{style, source_hash(page.substr(open_end + 1, end - open_end - 1))};
      if (std::none_of(hashes.begin(), hashes.end(), [&](const Hash& o) { return o.text == h.text; })) {
        hashes.push_back(std::move(h));
      }
      at = end;
    }
  }
  return hashes;
}

// A C++ string literal of `data`, split over lines of at most about 100 characters.
void write_literal(std::ostream& out, std::string_view data) {
  if (data.empty()) {
    out << "\"\"";
    return;
  }
  std::string line;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      line.push_back(static_cast<char>(c));
    } else {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\%03o", c);
      line += esc;
    }
    if (line.size() >= 96 || i + 1 == data.size()) {
      out << "\n    \"" << line << "\"";
      line.clear();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: embed_assets <dist folder> <output .cpp> <brotli quality> <icon.rgba>\n";
    return 2;
  }
  const fs::path dist = argv[1];
  const fs::path output = argv[2];
  const int quality = std::atoi(argv[3]);
  // The window icon, rendered from the program's SVG icon (desktop/packaging/render_icon.cpp --rgba).
  const std::string icon = read_file(argv[4]);
  if (icon.size() != std::size_t{kIconSize} * kIconSize * 4) {
    std::cerr << "embed_assets: " << argv[4] << " is not " << kIconSize << "x" << kIconSize << " RGBA\n";
    return 1;
  }
  if (!fs::is_regular_file(dist / "index.html")) {
    std::cerr << "embed_assets: " << dist << " holds no index.html\n";
    return 1;
  }

  std::vector<Asset> assets;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    assets.push_back({"/" + fs::relative(entry.path(), dist).generic_string(), read_file(entry.path()), {}});
  }
  std::sort(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) { return a.key < b.key; });
  for (Asset& a : assets) a.compressed = compress(a.content, quality, is_text(a.key));

  std::ostringstream out;
  out << "// Generated by cmake/embed_assets.cpp from the built interface. Do not edit.\n"
         "#include \"shell/assets/embedded_table.hpp\"\n\n"
         "#pragma GCC diagnostic ignored \"-Woverlength-strings\"\n\n"
         "namespace tessora::shell::assets {\nnamespace {\n\nusing namespace std::string_view_literals;\n\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    out << "constexpr std::string_view kData" << i << " = ";
    write_literal(out, assets[i].compressed);
    out << "sv;\n";
  }
  out << "\nconstexpr StoredAsset kAssets[] = {\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    out << "    {";
    write_literal(out, assets[i].key);
    out << "sv, kData" << i << ", " << assets[i].content.size() << "},\n";
  }
  out << "};\n\nconstexpr SourceHash kGlobalHashes[] = {\n";
  std::size_t globals = 0;
  for (const Asset& a : assets) {
    if (!a.key.ends_with(".js")) continue;
    out << "    {HashKind::Script, \"" << source_hash(a.content) << "\"sv},\n";
    ++globals;
  }
  if (globals == 0) out << "    {HashKind::Script, \"\"sv},  // placeholder, not counted\n";
  out << "};\n";

  std::vector<std::pair<std::string, std::vector<Hash>>> pages;
  for (const Asset& a : assets) {
    if (a.key.ends_with(".html")) pages.emplace_back(a.key, page_hashes(a.content));
  }
  for (std::size_t p = 0; p < pages.size(); ++p) {
    out << "\nconstexpr SourceHash kPage" << p << "[] = {\n";
    for (const Hash& h : pages[p].second) {
      out << "    {HashKind::" << (h.style ? "Style" : "Script") << ", \"" << h.text << "\"sv},\n";
    }
    if (pages[p].second.empty()) out << "    {HashKind::Script, \"\"sv},  // placeholder, not counted\n";
    out << "};\n";
  }
  out << "\nconstexpr PageHashes kPages[] = {\n";
  for (std::size_t p = 0; p < pages.size(); ++p) {
    out << "    {";
    write_literal(out, pages[p].first);
    out << "sv, std::span<const SourceHash>(kPage" << p << ", " << pages[p].second.size() << ")},\n";
  }
  out << "};\n\nconstexpr std::string_view kIconPixels = ";
  write_literal(out, icon);
  out << "sv;\n\n}  // namespace\n\n"
         "std::span<const StoredAsset> embedded_assets() noexcept { return kAssets; }\n"
         "std::span<const SourceHash> embedded_global_hashes() noexcept {\n"
         "  return std::span<const SourceHash>(kGlobalHashes, "
      << globals
      << ");\n}\n"
         "std::span<const PageHashes> embedded_page_hashes() noexcept { return kPages; }\n"
         "IconImage embedded_window_icon() noexcept { return {"
      << kIconSize << ", " << kIconSize
      << ", kIconPixels}; }\n\n"
         "}  // namespace tessora::shell::assets\n";

  // Write only when the text changed, so an unchanged interface recompiles nothing.
  const std::string text = out.str();
  if (fs::exists(output) && read_file(output) == text) return 0;
  std::ofstream file(output, std::ios::binary | std::ios::trunc);
  file << text;
  if (!file.good()) {
    std::cerr << "embed_assets: cannot write " << output << "\n";
    return 1;
  }
  return 0;
}
