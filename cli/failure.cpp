#include "failure.h"

#include "text_escape.h"

namespace dirsentry_cli {

std::string quoted(std::string_view path) {
  std::string text = "'";
  append_plain_escaped(text, path);
  text += '\'';
  return text;
}

}  // namespace dirsentry_cli
