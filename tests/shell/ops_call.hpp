// Calls one operation of a table the way the bridge router does, for the tests of src/shell/ops/.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "shell/bridge/message.hpp"
#include "support/json.hpp"

namespace tessora::shell::ops::test {

// The reply of `name` for the JSON arguments `args`; a missing operation fails the test and answers 500.
inline bridge::Reply call(const bridge::OperationTable& table, std::string_view name,
                          std::string args = "{}") {
  auto it = table.find(name);
  if (it == table.end()) {
    ADD_FAILURE() << "no operation " << name;
    return bridge::Reply{500, std::string(bridge::kJsonType), "null"};
  }
  return it->second(bridge::Request{std::string(name), {}, std::move(args)});
}

// {"path": <text>} as JSON.
inline std::string path_args(std::string_view path) {
  return "{\"path\":" + json::quote(path) + "}";
}

}  // namespace tessora::shell::ops::test
