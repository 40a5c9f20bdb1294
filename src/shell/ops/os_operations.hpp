// The operating-system operation of the bridge: "shell.os.locale", the user's locale as a BCP 47 tag.
//
// The locale is the first non-empty of LC_ALL, LC_MESSAGES and LANG, read at each call. Its codeset and
// modifier are dropped and "_" becomes "-", with the language in lower case and the territory in upper
// case ("zh_CN.UTF-8" -> "zh-CN", "de_DE@euro" -> "de-DE", "en" -> "en"). The answer is null when none is
// set, for "C" and "POSIX" (also "C.UTF-8"), and for a value that is not language[_territory] (a language of
// 2-3 letters, a territory of 2 letters or 3 digits).
//
// Handlers are safe on any thread as long as nothing changes the environment meanwhile.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "shell/bridge/message.hpp"

namespace tessora::shell::ops {

// Looks up one environment variable; nullptr when unset (the signature of std::getenv).
using EnvLookup = std::function<const char*(const char*)>;

// The BCP 47 tag of the locale that `env` gives, by the rules above.
[[nodiscard]] std::optional<std::string> locale_from_env(const EnvLookup& env);

// Adds "shell.os.locale", reading the variables through `env` (empty: the process environment).
void add_os_operations(bridge::OperationTable& table, EnvLookup env = {});

}  // namespace tessora::shell::ops
