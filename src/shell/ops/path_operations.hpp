// The path operations of the bridge: "shell.path.appCacheDir", "appDataDir" and "downloadDir" (the
// directories given at construction, never created here) and the text operations "shell.path.join",
// "basename", "dirname" and "extname", which follow the POSIX rules of Node's path module:
//   join(["/a", "b/../c/"]) = "/a/c/"  (segments joined by "/", then "." and ".." resolved, repeated "/"
//                                       squashed, a trailing "/" kept; ".." at the root stays at the root)
//   basename("/a/b/") = "b", basename("/") = ""
//   dirname("/a/b/") = "/a", dirname("/a") = "/", dirname("/") = "/"
//   extname("/a/b.tar.gz") = "gz", and "" for "/a/.bashrc", "/a/b." and "/a/b" (answered without the dot)
// Every path argument, and the joined result, is refused when not absolute or holding a NUL byte.
//
// Touches the file system only in xdg_download_dir. Handlers are safe on any thread.
#pragma once

#include <filesystem>

#include "shell/bridge/message.hpp"

namespace tessora::shell::ops {

struct AppPaths {
  std::filesystem::path app_cache_dir;
  std::filesystem::path app_data_dir;
  std::filesystem::path download_dir;
};

// Adds the seven "shell.path.*" operations. A directory whose path is not valid UTF-8 answers the failure
// "path contains invalid UTF-8 characters".
void add_path_operations(bridge::OperationTable& table, AppPaths paths);

// The user's download directory: XDG_DOWNLOAD_DIR of "<config_home>/user-dirs.dirs" (a "$HOME/..." or an
// absolute value; "#" lines are comments), else "<home>/Downloads".
[[nodiscard]] std::filesystem::path xdg_download_dir(const std::filesystem::path& home,
                                                     const std::filesystem::path& config_home);

}  // namespace tessora::shell::ops
