// Bridge messages: one call from the interface (its name, request headers and body) and the shell's reply,
// the same for every transport (the window's IPC scheme, the test bridge). The transport rules are those of
// ui/src/platform/README.md: 200 on success, 400 on failure, a JSON body or raw bytes.
//
// Plain data; handlers that answer a `Request` run on worker threads and must be thread safe.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace tessora::shell::bridge {

inline constexpr std::string_view kJsonType = "application/json";
inline constexpr std::string_view kBytesType = "application/octet-stream";

struct Request {
  std::string name;                            // percent-decoded: a command name or "shell.<group>.<op>"
  std::map<std::string, std::string> headers;  // header names in lower case
  std::string body;                            // JSON text of the arguments ("{}" for none), or raw bytes
};

struct Reply {
  int status = 200;                     // 200 success, 400 failure
  std::string content_type{kJsonType};  // kJsonType or kBytesType
  std::string body = "null";            // JSON text, or raw bytes
};

// Answers one call. Called from worker threads.
using Handler = std::function<Reply(const Request&)>;

// Shell operations by full name ("shell.fs.readDir"). Each module of operations adds its own entries
// (`add_<group>_operations(OperationTable&, ...)`); the bridge router looks names up here.
using OperationTable = std::map<std::string, Handler, std::less<>>;

}  // namespace tessora::shell::bridge
