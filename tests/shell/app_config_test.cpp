/*
 * Pins the fixed configuration of the shell and the forms in which it is handed on: plain fields,
 * JSON text for one component at a time, and an AppContext that joins it with the interface assets
 * and the grants. The expected values are written out in full, so a release that changes the
 * version or the policy has to change them here too. The version tests go through parse_semver()
 * alone, first for the order of valid texts and then for texts that must be refused.
 */
#include "shell/app_config/app_config.hpp"
#include "shell/app_config/app_context.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessora::shell::app_config {
namespace {

TEST(AppConfigTest, IdentityAndPackageInformation) {
  const AppConfig c = build_app_config();
  EXPECT_EQ(c.product_name, "Tessora");
  EXPECT_EQ(c.version, "0.3.9");
  EXPECT_EQ(c.identifier, "cc.tessora.sync");
  EXPECT_EQ(c.package.name, "Tessora");
  EXPECT_EQ(c.package.version, (SemVer{0, 3, 9, "", ""}));
  // Build metadata takes no part in the order of versions, so an equality that follows the order
  // would accept a stray build text; looking at both strings directly rules that out.
  EXPECT_TRUE(c.package.version.pre_release.empty() && c.package.version.build.empty());
  EXPECT_EQ(c.package.authors, "you");
  EXPECT_EQ(c.package.description, "Tessora Sync");
  EXPECT_EQ(c.package.short_name, "sync");
  EXPECT_EQ(c.external_program, "binaries/aria2c");
}

TEST(AppConfigTest, SecuritySettings) {
  const AppConfig c = build_app_config();
  EXPECT_EQ(
      c.security.content_security_policy,
      "default-src 'self' ipc:; style-src 'self' 'unsafe-inline'; connect-src 'self' * ipc: ipc://localhost "
      "http://ipc.localhost plugin:notification; img-src 'self' data: *; font-src 'self' *;");
  // The expected text above is two adjacent literals, 101 + 84 characters; the length guards the
  // blank at the seam.
  EXPECT_EQ(c.security.content_security_policy.size(), 185u);
  // The page policy adds script-src, with its hashes, when a page is served.
  EXPECT_EQ(c.security.content_security_policy.find("script-src"), std::string::npos);
  EXPECT_TRUE(c.security.policy_modification);
  EXPECT_FALSE(c.security.freeze_prototype);
  EXPECT_FALSE(c.security.isolation_frame);
  EXPECT_FALSE(c.security.asset_protocol);
}

TEST(AppConfigTest, ComponentSections) {
  AppConfig c = build_app_config();
  EXPECT_EQ(component_section_json(c, "sql"), R"({"preload":["sqlite:tasks.db"]})");
  EXPECT_EQ(component_section_json(c, "deep-link"), R"({"desktop":{"schemes":["tessora-sync"]}})");
  // A name without a section, the empty one included, gives no value rather than an empty object.
  for (std::string_view none :
       {"fs", "http", "store", "single-instance", "opener", "shell", "websocket", ""}) {
    EXPECT_FALSE(component_section_json(c, none).has_value()) << none;
  }
  // The updater's values are build settings.
  ASSERT_EQ(c.components.updater_endpoints.size(), 1u);
  const std::string& endpoint = c.components.updater_endpoints.front();
  EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
  EXPECT_TRUE(endpoint.ends_with("/public/tessora-updater/oversea/latest.json")) << endpoint;
  // Fixed values replace the build's, so the JSON can be compared whole; the quote inside the key
  // shows that values are escaped.
  c.components.updater_endpoints = {"https://u.example/public/tessora-updater/oversea/latest.json"};
  c.components.updater_pubkey = "a\"b";
  EXPECT_EQ(
      component_section_json(c, "updater"),
      R"({"endpoints":["https://u.example/public/tessora-updater/oversea/latest.json"],"pubkey":"a\"b"})");
}

TEST(AppConfigTest, VersionsCompareNumericallyPartByPart) {
  struct Case {
    std::string a;
    std::string b;
    int order;  // sign of a <=> b
  };
  // As plain text "0.3.10" would sort before "0.3.9"; as numbers 10 is greater than 9. A
  // pre-release comes before its release.
  for (const Case& c : std::vector<Case>{{"0.3.10", "0.3.9", 1},
                                         {"0.3.9", "0.3.9", 0},
                                         {"0.3.9", "0.4.0", -1},
                                         {"1.0.0", "0.99.99", 1},
                                         {"0.3.9-beta.1", "0.3.9", -1},
                                         {"0.3.9-alpha", "0.3.9-beta", -1},
                                         {"0.3.9+build.7", "0.3.9", 0}}) {
    const auto a = parse_semver(c.a);
    const auto b = parse_semver(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    const auto order = *a <=> *b;
    EXPECT_EQ(order < 0 ? -1 : (order > 0 ? 1 : 0), c.order) << c.a << " vs " << c.b;
  }
}

TEST(AppConfigTest, MalformedVersionsDoNotParse) {
  // A number too large for its field is refused, not wrapped, and so are leading zeros and empty
  // identifiers, as in "a..b".
  for (std::string_view bad : {"", "0.3", "0.3.9.1", "v0.3.9", "0.03.9", "0.3.x", "0.3.-9", "0.3.9-",
                               "0.3.9+", "0..9", "0.3.99999999999999999999999", " 0.3.9", "0.3.9-a..b"}) {
    EXPECT_FALSE(parse_semver(bad).has_value()) << bad;
  }
  const auto v = parse_semver("10.20.30-rc.1+sha.5");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->major, 10u);
  EXPECT_EQ(v->minor, 20u);
  EXPECT_EQ(v->patch, 30u);
  EXPECT_EQ(v->pre_release, "rc.1");
  EXPECT_EQ(v->build, "sha.5");
}

TEST(AppConfigTest, ContextCarriesConfigurationInterfaceAndGrants) {
  const AppContext context = build_app_context();
  EXPECT_EQ(context.config.version, "0.3.9");
  // Comparing addresses shows that the context refers to the embedded table and holds no copy.
  EXPECT_EQ(&context.assets, &assets::InterfaceAssets::embedded());
  EXPECT_NE(context.assets.find("/index.html"), nullptr);
  EXPECT_EQ(context.assets.window_icon().width, 256u);
  EXPECT_EQ(context.grants.data(), grants::grant_table().data());
}

}  // namespace
}  // namespace tessora::shell::app_config
