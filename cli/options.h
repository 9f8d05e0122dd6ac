// The command line: what the user asked for, or why it cannot be done.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace dirsentry_cli {

enum class OutputFormat { kPlain, kNull, kJson };

struct Options {
  std::vector<std::string> folders;  // as typed; "." when none was given
  bool recursive = false;
  OutputFormat format = OutputFormat::kPlain;
  long count = 0;        // 0: no limit
  double timeout = 0.0;  // seconds; 0: wait forever
  bool stats = false;
  bool quiet = false;
  std::string plugin;  // empty: search the usual places
  bool help = false;
  bool version = false;
};

struct ParseResult {
  std::optional<Options> options;
  std::string error;  // set when options is empty
};

ParseResult parse_options(int argc, char **argv);

// The text of --help.
const char *usage_text();

}  // namespace dirsentry_cli
