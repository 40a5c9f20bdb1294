// The file-system operations of the bridge:
//   "shell.fs.readDir" {path, withSizes (optional)}: [{name, isDirectory, isFile, isSymlink}] in the system's
//       listing order; the kinds are those of the entries themselves (a link is described, never followed);
//       with `withSizes` true, regular files also carry `size` (bytes), so a folder walk needs one call;
//       an entry whose name is not UTF-8 is left out and logged (WARN, target "sync_lib::fs");
//   "shell.fs.stat" {path}: {size, isDirectory, isFile, mtime (ms since the epoch)} of the path itself (a
//       final symbolic link is not followed);
//   "shell.fs.exists" {path}: whether the path names something (links followed; a dangling link is false);
//   "shell.fs.mkdir" {path, recursive}: creates the directory (with its parents when `recursive`; an
//       existing directory is then no failure);
//   "shell.fs.writeFile" {path, data (Base64)}: replaces a regular file under the app cache directory.
//       The path must lie below that directory without "." or ".." segments, no symbolic link below the
//       directory is followed (directories are opened one by one without following links), and only a
//       regular file (new or existing) is written. Parents are not created.
// Path arguments are refused when relative or holding a NUL byte; failures answer a JSON string.
//
// Handlers keep no state between calls and are safe on any thread; they block on the file system.
#pragma once

#include <filesystem>

#include "shell/bridge/message.hpp"

namespace tessora::shell::ops {

// Adds the five "shell.fs.*" operations; writes are confined to `app_cache_dir`.
void add_fs_operations(bridge::OperationTable& table, std::filesystem::path app_cache_dir);

}  // namespace tessora::shell::ops
