// Deep links of the program's scheme "tessora-sync": the arguments of a start that are addresses of the
// scheme (compared in any letter case) become one "deep-link://new-url" event whose payload is the list of
// those addresses; other arguments are ignored, and a start without such an address raises nothing.
//
// Until the page is ready (`flush_pending`), addresses are kept and then sent in arrival order, so the first
// instance's own start arguments reach the page too. Log lines show the addresses with their query values
// redacted (they carry the one-time sign-in code).
//
// Thread safety: every member may be called from any thread; events go out one at a time, in order.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/platform/platform.hpp"

namespace tessora::shell::deeplink {

inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

// True for an address of the scheme "tessora-sync:" (scheme in any letter case).
[[nodiscard]] bool is_deep_link(std::string_view arg);

// The deep-link addresses among `argv`, in order.
[[nodiscard]] std::vector<std::string> deep_links_of(const std::vector<std::string>& argv);

class SchemeDeepLinks final : public platform::DeepLinks {
 public:
  // REQUIRES: `view` outlives this object.
  explicit SchemeDeepLinks(platform::WebView& view) : view_(view) {}

  void handle_arguments(const std::vector<std::string>& argv) override;

  // The page is ready: sends what was kept; later addresses go out at once.
  void flush_pending();

 private:
  void send(const std::vector<std::string>& links);

  platform::WebView& view_;
  std::mutex mutex_;
  bool ready_ = false;
  std::vector<std::vector<std::string>> pending_;
};

}  // namespace tessora::shell::deeplink
