// The tray's language: Chinese or English, decided at start-up from the interface's stored language or the
// system locale, and changed later by the interface ("change_tray_lng").
//
// Owns the decisions and the menu label texts; the tray itself is a platform::Tray. Log target
// "sync_lib::tray".
//
// Thread safety: pure functions; change_tray_lng_impl runs where the dispatcher runs it (the caller's
// thread).
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/platform/platform.hpp"
#include "support/json.hpp"

namespace tessora::shell::tray {

inline constexpr std::string_view kTrayTarget = "sync_lib::tray";
inline constexpr std::string_view kRegionVariable = "VITE_APP_REGION";
inline constexpr std::string_view kLanguageKey = "appLanguage";

// The run-time region: the variable's value, "mainland" when unset or not valid UTF-8.
[[nodiscard]] std::string runtime_region(const std::optional<std::string>& variable);

// "store.json" for exactly "mainland", "store-oversea.json" for any other value.
[[nodiscard]] std::string_view language_store_file(std::string_view region);

// The stored "appLanguage" for the start-up choice: the value of the first of `stores` (the interface's
// "store-oversea.json", then the region's file) that holds it as a JSON text; none otherwise.
[[nodiscard]] const json::Value* stored_language(std::span<const json::Value* const> stores);

// Start-up choice. `stored` is the value of "appLanguage" (none when absent): a JSON text gives English only
// when it is exactly "en"; otherwise the locale decides: Chinese when there is none or it begins with "zh".
[[nodiscard]] bool tray_speaks_chinese(const json::Value* stored, const std::optional<std::string>& locale);

// "退出" or "Quit".
[[nodiscard]] std::string_view quit_label(bool chinese);

// The work of "change_tray_lng": nothing when the tray does not exist; Chinese only for exactly "zh";
// the new menu replaces the old one, whose failure is returned (the old menu stays).
[[nodiscard]] std::expected<void, std::string> change_tray_lng_impl(platform::Tray& tray,
                                                                    std::string_view lng);

}  // namespace tessora::shell::tray
