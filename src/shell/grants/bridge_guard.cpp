#include "shell/grants/bridge_guard.hpp"

#include <string>

namespace tessora::shell::grants {

bridge::OperationGuard bridge_guard(Caller caller) {
  // The caller's window name is copied: the guard outlives the text it was made from.
  return [window = std::string(caller.window), origin = caller.origin](
             std::string_view name, const bridge::Request&) -> std::expected<void, std::string> {
    return check_permission(name, Caller{window, origin});
  };
}

}  // namespace tessora::shell::grants
