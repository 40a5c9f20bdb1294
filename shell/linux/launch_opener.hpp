// Opens addresses and folders with the desktop's default handlers (GIO's default application for the URI).
//
// Thread safety: any thread; the launch runs on the main thread.
#pragma once

#include "shell/platform/platform.hpp"

namespace tessora::desktop {

class LaunchOpener final : public shell::platform::Opener {
 public:
  [[nodiscard]] std::expected<void, std::string> open_url(std::string_view url) override;
  // Opens the folder that holds the item.
  [[nodiscard]] std::expected<void, std::string> reveal_item(const std::filesystem::path& path) override;
};

}  // namespace tessora::desktop
