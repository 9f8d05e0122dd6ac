// Folder operands that name the same folder (through a symbolic link, "..",
// a final slash) would make two watches and print every change twice.
#pragma once

#include <string>
#include <vector>

namespace dirsentry_cli {

// The operands in order, each folder kept at its first mention only. An
// operand that cannot be looked at is kept, for its own check to refuse.
std::vector<std::string> distinct_folders(const std::vector<std::string> &operands);

}  // namespace dirsentry_cli
