// Folder operands that name the same folder (through a symbolic link, "..",
// a final slash) would make two watches and print every change twice.
#pragma once

#include <vector>

#include "operand_check.h"

namespace dirsentry_cli {

// The checked operands in order, each folder or file kept at its first
// mention only.
std::vector<CheckedOperand> distinct_folders(const std::vector<CheckedOperand> &operands);

}  // namespace dirsentry_cli
