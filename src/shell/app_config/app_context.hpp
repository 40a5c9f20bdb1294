// The application context: the one fixed value the shell takes when it is built, made of the configuration,
// the embedded interface with its hashes and window icon, and the window grants. Built once by `run` on
// the context thread; read-only afterwards, so any thread may read it.
#pragma once

#include <span>

#include "shell/app_config/app_config.hpp"
#include "shell/assets/interface_assets.hpp"
#include "shell/grants/grant_table.hpp"

namespace tessora::shell {

struct AppContext {
  app_config::AppConfig config;
  const assets::InterfaceAssets& assets;  // lives for the whole process
  std::span<const grants::GrantEntry> grants;
};

// Builds the context from fixed data; performs no I/O and has no failure path.
[[nodiscard]] AppContext build_app_context();

}  // namespace tessora::shell
