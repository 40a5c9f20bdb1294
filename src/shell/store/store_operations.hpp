// The bridge's `shell.store.*` operations over one KeyValueStore: load, get, set, delete, clear and keys
// with the arguments and replies of ui/src/platform/README.md, and setPiece: a value's JSON text in pieces,
// for values whose one call would hold the page's main thread (the browser copies a request body within the
// call, in proportion to its size). Argument errors use the command frame's invalid-args texts; store errors
// are answered as JSON strings (400).
//
// Thread safety: the handlers may run on any thread at once (the store serialises each file).
#pragma once

#include <memory>

#include "shell/bridge/message.hpp"
#include "shell/store/key_value_store.hpp"

namespace tessora::shell::store {

// Adds "shell.store.load", "shell.store.get", "shell.store.set", "shell.store.setPiece",
// "shell.store.delete", "shell.store.clear" and "shell.store.keys". REQUIRES: store is not null.
void add_store_operations(bridge::OperationTable& table, std::shared_ptr<KeyValueStore> store);

}  // namespace tessora::shell::store
