/*
 * Checks how program arguments turn into events for the page. A SchemeDeepLinks picks the
 * addresses of its scheme out of each argument list and hands them to a recording web view as one
 * event with a JSON array. Until flush_pending() is first called the lists are held back;
 * afterwards they go out at once. The last test reads the captured log to see that the sign-in
 * code stays out of it.
 */
#include "shell/deeplink/scheme_deep_links.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/log.hpp"

namespace tessora::shell::deeplink {
namespace {

// The page's side of the event channel: what it was handed, in order.
class RecordingView final : public platform::WebView {
 public:
  // The event is recorded before the refusal, so a test can count attempts that failed too.
  std::expected<void, std::string> emit(std::string_view event, const std::string& payload) override {
    events.emplace_back(std::string(event), payload);
    if (refuse) return std::unexpected(std::string("page gone"));
    return {};
  }
  std::vector<std::pair<std::string, std::string>> events;
  bool refuse = false;
};

// The first element of argv is the program's own path. The scheme matches in any case, but the
// address is passed on as typed. A longer scheme with the same beginning, or a bare scheme with
// nothing after the colon, gives no event.
TEST(DeepLinksTest, OnlyAddressesOfTheSchemeBecomeOneEventWithTheirList) {
  const struct {
    const char* name;
    std::vector<std::string> argv;
    const char* payload;  // nullptr: no event
  } cases[] = {
      {"sign-in address",
       {"/usr/bin/tessora-sync", "tessora-sync://login?code=abc"},
       R"(["tessora-sync://login?code=abc"])"},
      {"scheme in capitals", {"/p", "TESSORA-Sync://LOGIN?code=x"}, R"(["TESSORA-Sync://LOGIN?code=x"])"},
      {"several addresses in order",
       {"/p", "tessora-sync://show", "--flag", "tessora-sync://devtools"},
       R"(["tessora-sync://show","tessora-sync://devtools"])"},
      {"other schemes and plain words",
       {"/p", "https://login?code=1", "tessora://localhost", "tessora-syncx:a", "login",
        "-tessora-sync://login"},
       nullptr},
      {"program path only", {"/usr/bin/tessora-sync"}, nullptr},
      {"empty list", {}, nullptr},
      {"scheme alone", {"/p", "tessora-sync:"}, nullptr},
  };
  for (const auto& c : cases) {
    RecordingView view;
    SchemeDeepLinks links(view);
    // Marks the page as ready first, so handle_arguments() sends at once and the events can be
    // checked directly.
    links.flush_pending();
    links.handle_arguments(c.argv);
    if (c.payload == nullptr) {
      EXPECT_TRUE(view.events.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(view.events.size(), 1u) << c.name;
    EXPECT_EQ(view.events[0].first, "deep-link://new-url") << c.name;
    EXPECT_EQ(view.events[0].second, c.payload) << c.name;
  }
}

TEST(DeepLinksTest, AddressesBeforeThePageIsReadyAreSentInOrderOnceItIs) {
  RecordingView view;
  SchemeDeepLinks links(view);
  links.handle_arguments({"/p", "tessora-sync://login?code=first"});  // the first instance's own start
  // A start without addresses must not leave an empty event in the queue: two events are expected
  // after three calls.
  links.handle_arguments({"/p"});
  links.handle_arguments({"/p", "tessora-sync://show"});
  EXPECT_TRUE(view.events.empty());
  links.flush_pending();
  ASSERT_EQ(view.events.size(), 2u);
  EXPECT_EQ(view.events[0].second, R"(["tessora-sync://login?code=first"])");
  EXPECT_EQ(view.events[1].second, R"(["tessora-sync://show"])");
  links.flush_pending();  // a second ready signal repeats nothing
  links.handle_arguments({"/p", "tessora-sync://devtools"});
  ASSERT_EQ(view.events.size(), 3u);
  EXPECT_EQ(view.events[2].second, R"(["tessora-sync://devtools"])");
}

TEST(DeepLinksTest, LogLinesNeverShowTheSignInCode) {
  // Placed before the links so that it captures what they log from the start.
  log::CaptureSink logs;
  RecordingView view;
  SchemeDeepLinks links(view);
  links.handle_arguments({"/p", "tessora-sync://login?code=s3cr3t&x=1"});
  links.flush_pending();
  // Covers the failure path as well: the refusal must be logged with its reason, but without the
  // address's code.
  view.refuse = true;
  links.handle_arguments({"/p", "tessora-sync://login?code=s3cr3t"});
  ASSERT_EQ(view.events.size(), 2u);
  EXPECT_FALSE(logs.messages().empty());
  EXPECT_FALSE(logs.contains("s3cr3t"));
  EXPECT_TRUE(logs.contains("page gone"));
}

}  // namespace
}  // namespace tessora::shell::deeplink
