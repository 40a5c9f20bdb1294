// Owner-only modes for the program's own files and folders.
//
// `restrict_new_files` sets the process umask to 077, so every file and folder made afterwards, by this
// process or a child it starts (the download engine), is at most 0600 / 0700. Call it first in main, before
// any thread or file exists. `make_private` gives an existing folder and everything below it owner-only
// modes (folders 0700, other entries keep only their owner bits: a 0644 file becomes 0600); links are
// neither followed nor changed. It fixes files left by older versions.
// Thread safety: `make_private` may run on any thread; `restrict_new_files` changes process state.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace tessora::support {

void restrict_new_files();

// How many entries had their mode changed; the first failure's text otherwise (the walk goes on past
// entries it cannot change and reports the first).
[[nodiscard]] std::expected<std::size_t, std::string> make_private(const std::filesystem::path& dir);

}  // namespace tessora::support
