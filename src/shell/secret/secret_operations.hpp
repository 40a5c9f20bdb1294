// The bridge's `shell.secret.protect` / `shell.secret.unprotect` over one SecretBox (argument `text`,
// reply a JSON text; failures as JSON strings with 400; argument errors with the frame's invalid-args texts).
//
// Thread safety: the handlers may run on any thread at once.
#pragma once

#include <memory>

#include "shell/bridge/message.hpp"
#include "shell/secret/secret_box.hpp"

namespace tessora::shell::secret {

// REQUIRES: box is not null.
void add_secret_operations(bridge::OperationTable& table, std::shared_ptr<SecretBox> box);

}  // namespace tessora::shell::secret
