// Opening addresses and showing files on the desktop.
//
// `open_url` takes http, https and mailto addresses only (scheme in any letter case, no control
// characters) and hands them to the user's default handler (g_app_info_launch_default_for_uri); anything
// else is refused with "only http, https and mailto addresses can be opened".
//
// `reveal_item` asks the file manager over org.freedesktop.FileManager1.ShowItems (the item's file:// URI);
// when none answers it runs `xdg-open` (looked up on PATH, argument vector only, never a shell) with the
// URI of the item's folder.
//
// Thread safety: both members may be called from any thread; they block while the session bus answers.
#pragma once

#include <string_view>

#include "shell/platform/platform.hpp"

namespace tessora::desktop {

// True for an address that `open_url` accepts.
[[nodiscard]] bool is_openable_address(std::string_view url);

class DesktopOpener final : public shell::platform::Opener {
 public:
  [[nodiscard]] std::expected<void, std::string> open_url(std::string_view url) override;
  [[nodiscard]] std::expected<void, std::string> reveal_item(const std::filesystem::path& path) override;
};

}  // namespace tessora::desktop
