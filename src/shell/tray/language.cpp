/*
 * Chooses the tray menu's language in steps: a region names a store file, the given stores are
 * searched for a language text, and that text, or else the locale, picks the label.
 */
#include "shell/tray/language.hpp"

#include "support/utf8.hpp"

namespace tessora::shell::tray {

std::string runtime_region(const std::optional<std::string>& variable) {
  if (!variable || !support::is_valid_utf8(*variable)) return "mainland";
  return *variable;
}

std::string_view language_store_file(std::string_view region) {
  return region == "mainland" ? "store.json" : "store-oversea.json";
}

const json::Value* stored_language(std::span<const json::Value* const> stores) {
  for (const json::Value* store : stores) {
    const json::Value* value = store != nullptr ? store->find(kLanguageKey) : nullptr;
    // A value of another kind doesn't end the search: with 5 in the first store and "en" in the
    // second, "en" is the answer.
    if (value != nullptr && value->kind() == json::Kind::String) return value;
  }
  return nullptr;
}

bool tray_speaks_chinese(const json::Value* stored, const std::optional<std::string>& locale) {
  // With a stored text the locale isn't consulted, so "fr" gives Chinese even under an English
  // locale.
  if (stored != nullptr && stored->kind() == json::Kind::String) return stored->as_string() != "en";
  return !locale || locale->starts_with("zh");
}

std::string_view quit_label(bool chinese) {
  return chinese ? "退出" : "Quit";
}

std::expected<void, std::string> change_tray_lng_impl(platform::Tray& tray, std::string_view lng) {
  if (!tray.exists()) return {};
  return tray.set_menu(quit_label(lng == "zh"));
}

}  // namespace tessora::shell::tray
