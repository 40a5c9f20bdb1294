/*
 * Picks the deep links out of an argument list and raises them to the page as one event holding a
 * JSON array. Lists that come before flush_pending are queued and sent by it in order of arrival;
 * later ones go out directly.
 */
#include "shell/deeplink/scheme_deep_links.hpp"

#include "shell/app/run.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace tessora::shell::deeplink {
namespace {

constexpr std::string_view kTarget = "tessora::deep_link";
constexpr std::string_view kScheme = "tessora-sync:";

}  // namespace

bool is_deep_link(std::string_view arg) {
  // The bare scheme with nothing after it is no link.
  if (arg.size() <= kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    const char c = arg[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kScheme[i]) return false;
  }
  return true;
}

std::vector<std::string> deep_links_of(const std::vector<std::string>& argv) {
  std::vector<std::string> links;
  for (const auto& arg : argv) {
    if (is_deep_link(arg)) links.push_back(arg);
  }
  return links;
}

void SchemeDeepLinks::handle_arguments(const std::vector<std::string>& argv) {
  std::vector<std::string> links = deep_links_of(argv);
  std::lock_guard lock(mutex_);
  if (links.empty()) return;
  if (!ready_) {
    log::info(kTarget, "deep link kept until the page is ready: {}", app::redacted_arguments(links));
    pending_.push_back(std::move(links));
    return;
  }
  send(links);
}

void SchemeDeepLinks::flush_pending() {
  // Held through the sends, so a list arriving meanwhile waits and goes out after the queued ones.
  std::lock_guard lock(mutex_);
  ready_ = true;
  for (const auto& links : pending_) send(links);
  pending_.clear();
}

void SchemeDeepLinks::send(const std::vector<std::string>& links) {
  json::Writer w;
  w.begin_array();
  for (const auto& link : links) w.string(link);
  w.end_array();
  // A failed send is only logged: the links are not queued again, and flush_pending clears its
  // queue regardless.
  if (auto sent = view_.emit(kDeepLinkEvent, w.take()); !sent) {
    log::warn(kTarget, "deep link not delivered ({}): {}", sent.error(), app::redacted_arguments(links));
    return;
  }
  log::info(kTarget, "deep link event raised for {}", app::redacted_arguments(links));
}

}  // namespace tessora::shell::deeplink
