// Why the program cannot go on, and with which exit status.
#pragma once

#include <string>
#include <string_view>

#include "exit_status.h"

namespace dirsentry_cli {

struct Failure {
  ExitStatus status;
  std::string message;
};

// A path for a message, quoted and escaped as plain output is, so that any
// byte in a name keeps the message on one line.
std::string quoted(std::string_view path);

}  // namespace dirsentry_cli
