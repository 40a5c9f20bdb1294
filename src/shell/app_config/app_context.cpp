/*
 * Joins configuration, embedded interface and grant table into the shell's one context.
 */
#include "shell/app_config/app_context.hpp"

namespace tessora::shell {

AppContext build_app_context() {
  return AppContext{app_config::build_app_config(), assets::InterfaceAssets::embedded(),
                    grants::grant_table()};
}

}  // namespace tessora::shell
