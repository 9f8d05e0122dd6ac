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

// A path for a message, quoted. Messages are escaped as they are written
// (write_message), so the path's bytes are kept here.
std::string quoted(std::string_view path);

// Writes "dirsentry: " and the message, escaped (append_message_escaped), as
// one line on standard error.
void write_message(std::string_view message);

}  // namespace dirsentry_cli
