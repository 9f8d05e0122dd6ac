// The checks a folder operand must pass before anything is started for it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "failure.h"

namespace dirsentry_cli {

// What the check learnt of an operand, handed on so that each is looked at
// once however many operands there are.
struct CheckedOperand {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  bool file = false;  // a file, or a link to one: watched as that file
};

// Nothing when `path` is an existing folder or file that can be read; then
// `out` tells what it is.
std::optional<Failure> check_operand(const std::string &path, CheckedOperand &out);

}  // namespace dirsentry_cli
