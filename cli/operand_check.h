// The checks a folder operand must pass before anything is started for it.
#pragma once

#include <optional>
#include <string>

#include "failure.h"

namespace dirsentry_cli {

// Nothing when `path` is an existing folder that can be read.
std::optional<Failure> check_operand(const std::string &path);

}  // namespace dirsentry_cli
