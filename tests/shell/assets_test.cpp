/*
 * Follows a request for a part of the interface from its path to a stored key, the decompressed
 * body, the media type and, for pages, the content security policy. The first test ties the
 * embedded table to the files on disk; later ones rely on that and take table().get() as the
 * expected body. The helpers recompute policies and hashes from the decompressed text, so the
 * values stored at build time are checked against a second calculation. HandMadeTableTest builds
 * small tables from the embedded compressed streams to reach cases that the built interface does
 * not have.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/app_config/app_config.hpp"
#include "shell/assets/interface_assets.hpp"
#include "shell/assets/serve.hpp"
#include "support/build_config.hpp"
#include "support/crypto.hpp"

namespace tessora::shell::assets {
namespace {

namespace fs = std::filesystem;

const InterfaceAssets& table() {
  return InterfaceAssets::embedded();
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as empty.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Keeps empty parts: n separators give n + 1 parts, so ";a" gives "" and "a", and an empty text
// gives one empty part. Callers drop what they don't want.
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : text) {
    if (c == sep) {
      parts.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  // The text after the last separator has no separator to close it, so it is added here.
  parts.push_back(current);
  return parts;
}

// Removes blanks only, not tabs. For "  a b " the first other character is at 2 and the last at 4,
// so 4 - 2 + 1 = 3 characters remain: "a b".
std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(' ') - b + 1));
}

// Directives of a policy text as lists of words (name first), empty directives skipped.
std::vector<std::vector<std::string>> directives(std::string_view policy) {
  std::vector<std::vector<std::string>> out;
  for (const std::string& part : split(policy, ';')) {
    std::vector<std::string> words;
    for (const std::string& w : split(trim(part), ' ')) {
      // Two blanks in a row leave an empty word between them; dropping it makes the comparison of
      // policies independent of spacing.
      if (!w.empty()) words.push_back(w);
    }
    if (!words.empty()) out.push_back(words);
  }
  return out;
}

// The hash is taken over the raw digest, not its hex form, and the single quotes belong to the
// source expression as a policy spells it.
std::string policy_hash(std::string_view text) {
  return "'sha256-" + support::base64_encode(support::sha256_raw(text)) + "'";
}

// Keeps the order of the table, which is the order in which the page policy is expected to list
// its script hashes.
std::vector<std::string> keys_ending(std::string_view suffix) {
  std::vector<std::string> keys;
  for (const StoredAsset& a : table().entries()) {
    if (a.key.ends_with(suffix)) keys.emplace_back(a.key);
  }
  return keys;
}

// Finds a file by both ends of its key, so tests need not know the part between them. A miss is
// recorded with ADD_FAILURE because a fatal assertion cannot stand in a function that returns a
// value.
std::string first_key(std::string_view prefix, std::string_view suffix) {
  for (const StoredAsset& a : table().entries()) {
    if (a.key.starts_with(prefix) && a.key.ends_with(suffix)) return std::string(a.key);
  }
  ADD_FAILURE() << "no asset " << prefix << "*" << suffix;
  return "";
}

TEST(InterfaceAssetsTest, EveryBuiltFileDecompressesToItsOwnBytes) {
  const fs::path dist = TESSORA_INTERFACE_DIR;
  ASSERT_TRUE(fs::is_regular_file(dist / "index.html")) << "the build writes " << dist;
  std::vector<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    // Builds the key as the table spells it: a leading "/" and forward slashes, so assets/a.js
    // below dist becomes "/assets/a.js".
    const std::string key = "/" + fs::relative(entry.path(), dist).generic_string();
    on_disk.push_back(key);
    const std::optional<std::string> body = table().get(key);
    ASSERT_TRUE(body.has_value()) << key;
    // Compared inside EXPECT_TRUE so that a mismatch does not print whole binary files.
    EXPECT_TRUE(*body == read_file(entry.path())) << key << " differs from " << dist;
    // The stored size is that of the decompressed body, not of the compressed stream.
    EXPECT_EQ(table().find(key)->size, body->size()) << key;
  }
  std::vector<std::string> stored;
  for (const StoredAsset& a : table().entries()) stored.emplace_back(a.key);
  // Directory iteration has no fixed order, so the disk list is sorted. The stored list is left as
  // it is, which makes the comparison check the table's own order as well.
  std::sort(on_disk.begin(), on_disk.end());
  EXPECT_EQ(stored, on_disk);  // sorted, nothing missing, nothing extra
}

// The shell lets the interface reach only its own service bases, so the interface must be built with them.
TEST(InterfaceAssetsTest, InterfaceIsBuiltWithTheShellsServiceBases) {
  // The service addresses stand as plain text in the built script, so a search is enough to find
  // an interface built for other bases.
  const std::string script = *table().get(first_key("/assets/index-", ".js"));
  EXPECT_NE(script.find(build::kApiBaseUrl), std::string::npos) << build::kApiBaseUrl;
  EXPECT_NE(script.find(build::kWebBaseUrl), std::string::npos) << build::kWebBaseUrl;
}

TEST(InterfaceAssetsTest, ServesTheFallbacksOfEveryPath) {
  const std::string script = first_key("/assets/index-", ".js");
  const std::string locale = first_key("/locales/en/", ".json");
  struct Case {
    std::string path;
    std::string key;
    std::string media_type;
    bool policy;
  };
  // A path is tried as it is, with ".html" and with "/index.html" added; if none of these exists,
  // the front page answers. That is why "/material/folder/12" succeeds although no such file
  // exists, and why a misspelt image name gives an HTML page instead of an error. Escapes are
  // decoded before the lookup: "%5F" is "_", and "%2Flogo.svg" becomes "/logo.svg". The policy
  // goes with HTML pages only.
  const std::vector<Case> cases{
      {"/", "/index.html", "text/html", true},
      {"", "/index.html", "text/html", true},
      {"/index.html", "/index.html", "text/html", true},
      {"/index", "/index.html", "text/html", true},  // + ".html"
      {"/material", "/index.html", "text/html", true},
      {"/material/folder/12", "/index.html", "text/html", true},
      {script, script, "text/javascript", false},
      {locale, locale, "application/json", false},
      {locale + "/", locale, "application/json", false},  // one trailing "/" is dropped
      {locale + "//", "/index.html", "text/html", true},  // only one
      {"/illustration/switching%5Fspace%5Floading.gif", "/illustration/switching_space_loading.gif",
       "image/gif", false},
      {"%2Flogo.svg", "/logo.svg", "image/svg+xml", false},
      {"/LOADING.png", "/index.html", "text/html", true},  // letter case counts
      {"/loading.png", "/index.html", "text/html", true},
      {"/Loading.png", "/Loading.png", "image/png", false},
      {"/locales/en", "/index.html", "text/html", true},
      {"/%FF", "/index.html", "text/html", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto served = serve(table(), c.path);
    ASSERT_TRUE(served.has_value()) << served.error();
    // The key tells which candidate answered; comparing bodies alone could not tell two files with
    // equal content apart.
    EXPECT_EQ(served->key, c.key);
    EXPECT_EQ(served->media_type, c.media_type);
    EXPECT_EQ(served->content_security_policy.has_value(), c.policy);
    EXPECT_EQ(served->body, *table().get(c.key));
  }
}

TEST(InterfaceAssetsTest, PagePolicyKeepsTheConfiguredDirectivesAndAddsTheRecomputedHashes) {
  const auto served = serve(table(), "/material");
  ASSERT_TRUE(served.has_value());
  ASSERT_TRUE(served->content_security_policy.has_value());
  // Compared as lists of words, so the ";" that ends the configured policy and the spacing do not
  // matter.
  const auto got = directives(*served->content_security_policy);
  const auto configured = directives(app_config::kContentSecurityPolicy);

  // Every configured directive, in order, unchanged; script-src is the one addition, last.
  ASSERT_EQ(got.size(), configured.size() + 1);
  // The size check above is fatal, which keeps both indexes in range here.
  for (std::size_t i = 0; i < configured.size(); ++i) EXPECT_EQ(got[i], configured[i]);

  // The expected order is the directive name, 'self', the hashes of the script files in key order
  // and last the hash of the page's own script element.
  std::vector<std::string> expected{"script-src", "'self'"};
  for (const std::string& key : keys_ending(".js")) expected.push_back(policy_hash(*table().get(key)));
  // Three words are the name, 'self' and at least one file hash; without this check an interface
  // with no script files would pass unnoticed.
  ASSERT_GE(expected.size(), 3u) << "the interface has scripts";
  // The page's one script element loads its code by address: its text is empty.
  const std::string page = *table().get("/index.html");
  const auto open = page.find("<script");
  ASSERT_NE(open, std::string::npos);
  // The text of the element begins after the ">" that closes its opening tag, past the attributes.
  const auto text_begin = page.find('>', open) + 1;
  const auto text_end = page.find("</script>", text_begin);
  ASSERT_EQ(page.find("<script", text_end), std::string::npos) << "one script element";
  expected.push_back(policy_hash(page.substr(text_begin, text_end - text_begin)));
  EXPECT_EQ(expected.back(), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(got.back(), expected);
  // The policy must not repeat 'self' when hashes come from several sources.
  EXPECT_EQ(std::count(got.back().begin(), got.back().end(), "'self'"), 1);
}

TEST(InterfaceAssetsTest, PagePolicyAddsSelfOnceAndHashesOfTheirKind) {
  const SourceHash script_a{HashKind::Script, "'sha256-a'"};
  const SourceHash script_b{HashKind::Script, "'sha256-b'"};
  const SourceHash style_c{HashKind::Style, "'sha256-c'"};
  struct Case {
    std::string policy;
    std::vector<SourceHash> hashes;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"default-src 'self';",
       {script_a, script_b},
       "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'"},
      {"script-src https://cdn;", {script_a}, "script-src 'self' https://cdn 'sha256-a'"},
      {"script-src https://cdn 'self'", {script_a}, "script-src https://cdn 'self' 'sha256-a'"},
      {"style-src 'unsafe-inline'; img-src *",
       {style_c, script_a},
       "style-src 'self' 'unsafe-inline' 'sha256-c'; img-src *; script-src 'self' 'sha256-a'"},
      {" default-src  'self' ;; img-src * ", {}, "default-src 'self'; img-src *"},
      {"", {script_a}, "script-src 'self' 'sha256-a'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy);
    EXPECT_EQ(page_policy(c.policy, c.hashes), c.expected);
  }
}

// A table of its own over streams of the embedded one: keys the built interface does not have, and streams
// that do not decompress.
class HandMadeTableTest : public ::testing::Test {
 protected:
  // Prepares two kinds of damage: a stream that starts correctly but ends halfway, and a complete
  // one followed by an extra byte. The second catches a decoder that stops at the end of the
  // stream without noticing the input left over.
  void SetUp() override {
    page_ = table().find("/index.html")->brotli;
    logo_ = table().find("/logo.svg")->brotli;
    truncated_ = std::string(logo_.substr(0, logo_.size() / 2));
    trailing_ = std::string(logo_) + "x";
  }
  std::string_view page_, logo_;
  // Members rather than locals, so the bytes stay alive for the whole test while tables are built
  // over them.
  std::string truncated_, trailing_;
  std::string garbage_ = "\xff\xff\xff\xff not a stream";
};

TEST_F(HandMadeTableTest, StreamsThatFailToDecompressCountAsAbsent) {
  // The size is 0 in each row, yet "/docs/index.html" is expected to give the full page below, so
  // the body must not be cut to the stored size.
  const std::vector<StoredAsset> stored{{"/app.js", truncated_, 0},        {"/docs/index.html", page_, 0},
                                        {"/garbage.svg", garbage_, 0},     {"/guide.html", page_, 0},
                                        {"/index.html", page_, 0},         {"/tail.svg", trailing_, 0},
                                        {"/team/index.html", garbage_, 0}, {"/team.html", truncated_, 0}};
  const InterfaceAssets assets(stored, {}, {}, {});
  struct Case {
    std::string path;
    std::string key;
  };
  // A stream that fails does not end the search. For "/team" both "/team.html" and
  // "/team/index.html" exist but neither decompresses, so the front page answers.
  for (const Case& c : std::vector<Case>{{"/app.js", "/index.html"},
                                         {"/garbage.svg", "/index.html"},
                                         {"/tail.svg", "/index.html"},
                                         {"/docs", "/docs/index.html"},  // + "/index.html"
                                         {"/docs/", "/docs/index.html"},
                                         {"/guide", "/guide.html"},
                                         {"/team", "/index.html"}}) {
    SCOPED_TRACE(c.path);
    const auto served = serve(assets, c.path);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->key, c.key);
  }
  EXPECT_FALSE(assets.get("/app.js").has_value());
  // The same compressed stream under another key must give the same body.
  EXPECT_EQ(assets.get("/docs/index.html"), table().get("/index.html"));
}

TEST_F(HandMadeTableTest, NoPageAtAllIsAssetNotFound) {
  // Here the front page is present but damaged; in the second table it is absent. Both must look
  // the same to the caller.
  const std::vector<StoredAsset> broken_page{{"/index.html", truncated_, 0}, {"/logo.svg", logo_, 0}};
  const std::vector<StoredAsset> no_page{{"/logo.svg", logo_, 0}};
  for (const auto& stored : {broken_page, no_page}) {
    const InterfaceAssets assets(stored, {}, {}, {});
    for (std::string_view path : {"/", "/material", "/index.html"}) {
      const auto served = serve(assets, path);
      ASSERT_FALSE(served.has_value()) << path;
      EXPECT_EQ(served.error(), "asset not found");
    }
    // A file found under its own key does not need the front page, so it is still served.
    EXPECT_TRUE(serve(assets, "/logo.svg").has_value());
  }
}

TEST_F(HandMadeTableTest, PageHashesAreTheGlobalOnesThenThePagesOwn) {
  const std::vector<StoredAsset> stored{
      {"/a.html", page_, 0}, {"/b.html", page_, 0}, {"/index.html", page_, 0}};
  const std::vector<SourceHash> globals{{HashKind::Script, "'sha256-g1'"}, {HashKind::Script, "'sha256-g2'"}};
  const std::vector<SourceHash> own{{HashKind::Script, "'sha256-p'"}, {HashKind::Style, "'sha256-s'"}};
  // Hashes of a single page are filed under its key. "/b.html" has no entry here and must get only
  // the global ones.
  const std::vector<PageHashes> pages{{"/a.html", own}};
  const InterfaceAssets assets(stored, globals, pages, {});

  // The third argument takes the place of the configured policy and keeps the expected text short.
  // The request is "/a" but the hashes are filed under "/a.html", so they must be looked up by the
  // key found, not by the path asked for.
  const auto a = serve(assets, "/a", "default-src 'self'");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->content_security_policy,
            "default-src 'self'; script-src 'self' 'sha256-g1' 'sha256-g2' 'sha256-p'; style-src 'self' "
            "'sha256-s'");
  const auto b = serve(assets, "/b.html", "default-src 'self'");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->content_security_policy, "default-src 'self'; script-src 'self' 'sha256-g1' 'sha256-g2'");
}

TEST(InterfaceAssetsTest, RequestPathDecodesOnceAndReplacesInvalidUtf8) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The cases fit this order: drop one trailing "/", take "index.html" if nothing is left, decode,
  // then drop one leading "/". So "/" gives the front page, while "//" is still "/" at the second
  // step and ends up empty, as does "%2F". Incomplete escapes such as "%4" stay as they are, and
  // bytes that are not valid UTF-8 become the replacement character U+FFFD.
  for (const Case& c : std::vector<Case>{{"", "index.html"},
                                         {"/", "index.html"},
                                         {"//", ""},
                                         {"/a/b/", "a/b"},
                                         {"/a%20b", "a b"},
                                         {"/%E4%B8%AD", "\xe4\xb8\xad"},
                                         {"/%FF", "\xef\xbf\xbd"},
                                         {"/%C3", "\xef\xbf\xbd"},
                                         {"/%zz%4", "%zz%4"},
                                         {"/%252F", "%2F"},  // decoded once
                                         {"%2F", ""}}) {
    EXPECT_EQ(request_path(c.in), c.out) << c.in;
  }
}

TEST(InterfaceAssetsTest, MediaTypesFromTheExtensionThenTheContent) {
  struct Case {
    std::string key;
    std::string content;
    std::string type;
  };
  // A known extension decides in either letter case, even for an empty body. The content counts
  // only when the extension is unknown or absent, and a name that merely begins with a dot, such
  // as "/.hidden", has none. The length given for "/data.bin" is needed because the text would
  // otherwise end at its zero byte.
  for (const Case& c :
       std::vector<Case>{{"/assets/index-x.js", "", "text/javascript"},
                         {"/assets/index-x.css", "", "text/css"},
                         {"/index.html", "", "text/html"},
                         {"/locales/en/common.json", "", "application/json"},
                         {"/logo.svg", "", "image/svg+xml"},
                         {"/Loading.PNG", "", "image/png"},
                         {"/x.gif", "", "image/gif"},
                         {"/favicon.ico", "", "image/vnd.microsoft.icon"},
                         {"/f.woff2", "", "font/woff2"},
                         {"/LICENSE", "plain words", "text/plain"},
                         {"/.hidden", "plain words", "text/plain"},
                         {"/data.bin", std::string("\x00\x01", 2), "application/octet-stream"},
                         {"/x.unknown", "\xff\xfe", "application/octet-stream"}}) {
    EXPECT_EQ(media_type(c.key, c.content), c.type) << c.key;
  }
}

TEST(InterfaceAssetsTest, DefaultWindowIconIsRawRgbaOf256Squared) {
  const IconImage icon = table().window_icon();
  ASSERT_EQ(icon.width, 256u);
  ASSERT_EQ(icon.height, 256u);
  // 256 * 256 pixels of 4 bytes each are 262,144 bytes, with rows following each other without
  // padding.
  ASSERT_EQ(icon.rgba.size(), 262'144u);
  // Alpha is the fourth byte of a pixel: (128, 10) is at (10 * 256 + 128) * 4 + 3 = 10755. The
  // cast matters where char is signed, as 255 would read as -1.
  auto alpha = [&](int x, int y) { return static_cast<unsigned char>(icon.rgba[(y * 256 + x) * 4 + 3]); };
  EXPECT_EQ(alpha(0, 0), 0);  // rounded corners
  EXPECT_EQ(alpha(255, 255), 0);
  EXPECT_EQ(alpha(128, 10), 255);
  EXPECT_EQ(alpha(10, 128), 255);
  // The program's SVG icon: white squares on a ground running from blue (top left) to violet (bottom right).
  auto pixel = [&](int x, int y) { return icon.rgba.substr((y * 256 + x) * 4, 4); };
  EXPECT_EQ(pixel(128, 128), "\xff\xff\xff\xff");
  const auto ground = [&](int x, int y) {
    const auto px = pixel(x, y);
    return std::array<int, 4>{static_cast<unsigned char>(px[0]), static_cast<unsigned char>(px[1]),
                              static_cast<unsigned char>(px[2]), static_cast<unsigned char>(px[3])};
  };
  // Both points lie on the diagonal, 40 pixels in from opposite corners (255 - 40 = 215), clear of
  // the transparent corners.
  const auto top_left = ground(40, 40);
  const auto bottom_right = ground(215, 215);
  EXPECT_EQ(top_left[3], 255);
  EXPECT_EQ(bottom_right[3], 255);
  // Wide margins between channels instead of exact colours, so small differences in how the icon
  // is drawn do not fail the test.
  EXPECT_GT(top_left[2], top_left[0] + 100) << "blue";
  EXPECT_GT(top_left[1], bottom_right[1] + 40) << "greener at the top left";
  EXPECT_GT(bottom_right[2], bottom_right[1] + 100) << "violet";
}

TEST(InterfaceAssetsConcurrencyTest, ServesFromManyThreadsAtOnce) {
  const std::string script = first_key("/assets/index-", ".js");
  const std::string expected = *table().get(script);
  std::vector<std::jthread> threads;
  // One slot for each thread, so no two threads write the same element. A vector<bool> would not
  // do, as it may pack neighbours into one word.
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        // Odd rounds ask for the script and even ones for a page, so rounds 0 to 4 mix three pages
        // with two scripts in each thread.
        const auto served = serve(table(), i % 2 ? script : "/material");
        ok[t] += served.has_value() && (i % 2 ? served->body == expected : served->key == "/index.html");
      }
    });
  }
  // Destroying a jthread joins it, so the counts are complete before they are read. It also has to
  // happen before ok goes out of scope, since ok is declared later than threads and is destroyed
  // first.
  threads.clear();
  EXPECT_EQ(ok, std::vector<int>(4, 5));
}

}  // namespace
}  // namespace tessora::shell::assets
