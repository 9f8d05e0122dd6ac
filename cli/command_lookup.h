// The program of --exec, found once before anything is watched, so that a
// mistyped command is an error at start rather than at the first change.
#pragma once

#include <optional>
#include <string>

namespace dirsentry_cli {

// As execvp finds it: a name with a slash is taken as it is, any other is
// looked up in PATH (the system's default path when PATH is unset; an empty
// entry is the current folder). The path of an executable regular file, or
// nothing with `error` set.
std::optional<std::string> find_program(const std::string &name, std::string &error);

}  // namespace dirsentry_cli
