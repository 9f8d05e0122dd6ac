/*
 * Keeps a path's raw bytes while a message is built, then escapes the whole message once as the
 * line is written.
 */
#include "failure.h"

#include <cstdio>

#include "text_escape.h"

namespace dirsentry_cli {

std::string quoted(std::string_view path) {
  std::string text = "'";
  text += path;
  text += '\'';
  return text;
}

void write_message(std::string_view message) {
  std::string line = "dirsentry: ";
  append_message_escaped(line, message);
  line += '\n';
  std::fputs(line.c_str(), stderr);
}

}  // namespace dirsentry_cli
