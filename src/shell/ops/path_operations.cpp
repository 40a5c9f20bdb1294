/*
 * Answers path requests from text alone, except for the reader of user-dirs.dirs at the end. Two
 * factories build most handlers: one captures a fixed directory, the other parses and checks the
 * "path" argument before passing it to a text function. Those functions return views, so the
 * argument has to stay alive until the answer is quoted. The join operation has its own handler
 * because it takes a list, and it checks for an absolute path only after joining.
 */
#include "shell/ops/path_operations.hpp"

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "shell/ops/args.hpp"
#include "support/json.hpp"
#include "support/paths.hpp"

namespace tessora::shell::ops {
namespace {

// Returns a view into `path`. For "/a/b/" the trailing slash moves end to 4, the search back from
// index 3 finds the slash at 2, and the view covers index 3, "b".
std::string_view basename_of(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  // Empty or all slashes. Leaving here also keeps end - 1 below from wrapping around.
  if (end == 0) return {};
  const std::size_t slash = path.rfind('/', end - 1);
  const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  return path.substr(start, end - start);
}

std::string_view dirname_of(std::string_view path) {
  // Node's rule, including its answer "//" for "//a".
  std::size_t end = std::string_view::npos;
  // Stays true while only trailing slashes have been seen, so they are not taken for the
  // separator. In "/a/b/" the slash at 4 is passed over, "b" clears the flag, and the slash at 2
  // ends the result as "/a".
  bool matched_slash = true;
  // Stops before index 0, so the root slash never counts as a separator and "/a" falls through to
  // "/". Texts shorter than two characters skip the loop.
  for (std::size_t i = path.size(); i-- > 1;) {
    if (path[i] == '/') {
      if (!matched_slash) {
        end = i;
        break;
      }
    } else {
      matched_slash = false;
    }
  }
  if (end == std::string_view::npos) return "/";
  // Relies on an absolute path: a separator at index 1 then means that the text begins with two
  // slashes.
  if (end == 1) return "//";
  return path.substr(0, end);
}

// The extension without its dot; empty for none, for a leading-dot name and for a name ending in a dot.
std::string_view extname_of(std::string_view path) {
  const std::string_view name = basename_of(path);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  if (name.find_first_not_of('.') == std::string_view::npos) return {};  // "..", "..."
  // For a name ending in a dot, dot + 1 equals the size, which substr accepts and answers with an
  // empty view.
  return name.substr(dot + 1);
}

// Joins absolute-path texts: non-empty parts with "/", then dot segments resolved and "/" squashed.
std::string join_parts(const std::vector<std::string>& parts) {
  std::string joined;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  if (joined.empty()) return ".";
  // Both ends are noted now because splitting loses the slashes. For "/a" and "b/../c/" the joined
  // text is "/a/b/../c/", the stack ends as a, c, and these two flags restore the outer slashes.
  const bool absolute = joined.front() == '/';
  const bool trailing = joined.back() == '/';
  // The views point into `joined`, which must not change until `out` is built.
  std::vector<std::string_view> stack;
  std::string_view rest = joined;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // A kept ".." must not be cancelled by the next one: "../../x" stays as it is. In an
      // absolute text with an empty stack neither branch runs, so the ".." is dropped.
      if (!stack.empty() && stack.back() != "..") {
        stack.pop_back();
      } else if (!absolute) {
        stack.push_back(segment);  // a relative text climbing out of its start keeps its ".."
      }
      continue;
    }
    stack.push_back(segment);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (i > 0) out += '/';
    out += stack[i];
  }
  // Reached by relative texts whose segments cancel out: "a/.." gives "." and "a/../" gives "./".
  if (out.empty()) return trailing ? "./" : ".";
  // The root already ends in its slash; adding another would give "//".
  if (trailing && out != "/") out += '/';
  return out;
}

bridge::Handler dir_handler(std::filesystem::path dir) {
  // The conversion runs at each request, so a directory that is not valid UTF-8 fails its own
  // operation and not the registration.
  return [dir = std::move(dir)](const bridge::Request&) {
    auto text = support::path_to_utf8(dir);
    if (!text) return failure(text.error());
    return json_reply(json::quote(*text));
  };
}

template <typename F>
bridge::Handler text_handler(F op) {
  return [op](const bridge::Request& request) {
    auto args = parse_args(request);
    if (!args) return args.error();
    auto path = path_arg(*args, "path");
    if (!path) return path.error();
    // The view returned by `op` may point into the checked argument, so it is quoted before that
    // goes out of scope.
    return json_reply(json::quote(op(std::string_view(*path))));
  };
}

bridge::Reply join(const bridge::Request& request) {
  auto args = parse_args(request);
  if (!args) return args.error();
  const json::Value* parts = args->find("parts");
  if (parts == nullptr) return failure("Missing argument: parts");
  if (parts->kind() != json::Kind::Array) return failure("Invalid argument parts: expected a list of texts");
  std::vector<std::string> texts;
  for (const json::Value& part : parts->items()) {
    if (part.kind() != json::Kind::String) return failure("Invalid argument parts: expected a list of texts");
    if (support::holds_nul(part.as_string())) return failure("Invalid path: contains a NUL byte");
    texts.push_back(part.as_string());
  }
  std::string joined = join_parts(texts);
  // Only the result has to be absolute: "b" is fine behind "/a", while an empty list joins to "."
  // and is refused.
  if (auto ok = check_path_text(joined); !ok) return ok.error();
  return json_reply(json::quote(joined));
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // getline leaves the "\r" of a CRLF line in place; unless removed, it would hide the closing
  // quote.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

}  // namespace

void add_path_operations(bridge::OperationTable& table, AppPaths paths) {
  table["shell.path.appCacheDir"] = dir_handler(std::move(paths.app_cache_dir));
  table["shell.path.appDataDir"] = dir_handler(std::move(paths.app_data_dir));
  table["shell.path.downloadDir"] = dir_handler(std::move(paths.download_dir));
  table["shell.path.join"] = join;
  table["shell.path.basename"] = text_handler(basename_of);
  table["shell.path.dirname"] = text_handler(dirname_of);
  table["shell.path.extname"] = text_handler(extname_of);
}

std::filesystem::path xdg_download_dir(const std::filesystem::path& home,
                                       const std::filesystem::path& config_home) {
  std::ifstream file(config_home / "user-dirs.dirs");
  std::string line;
  // Set only by valid lines, so a malformed later line does not undo an earlier good one. If the
  // file cannot be opened, the loop never runs and the default applies.
  std::filesystem::path found;
  while (std::getline(file, line)) {
    std::string_view text = trim(line);
    if (text.empty() || text.front() == '#') continue;
    constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
    if (!text.starts_with(kKey)) continue;
    text.remove_prefix(kKey.size());
    // The size test matters for a lone quote, which is both front and back and would make size - 2
    // wrap around.
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') continue;
    text = text.substr(1, text.size() - 2);
    if (text.starts_with("$HOME")) {
      std::string_view rest = text.substr(5);
      // Refuses a longer variable name such as "$HOMEDIR/x", where the rest begins with "D".
      if (!rest.empty() && rest.front() != '/') continue;
      while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      // The leading slashes had to go first: appending an absolute path with operator/ would
      // discard `home`. "$HOME/Downloads" becomes home / "Downloads", and a bare "$HOME" is the
      // home directory itself.
      found = rest.empty() ? home : home / std::string(rest);
    } else if (text.starts_with('/')) {
      found = std::string(text);
    }
    // The last valid line wins, as when the file is sourced by a shell.
  }
  if (!found.empty()) return found;
  return home / "Downloads";
}

}  // namespace tessora::shell::ops
