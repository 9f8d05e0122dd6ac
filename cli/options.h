// The command line: what the user asked for, or why it cannot be done.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "glob_pattern.h"
#include "record_template.h"

namespace dirsentry_cli {

enum class OutputFormat { kPlain, kNull, kJson };

struct Options {
  std::vector<std::string> folders;  // as typed; "." when none was given
  bool recursive = false;
  bool files = false;  // changed files and folders, with their kinds, instead of folders
  OutputFormat format = OutputFormat::kPlain;
  std::optional<RecordTemplate> record_template;  // --format
  std::vector<GlobPattern> excludes;
  std::vector<GlobPattern> includes;
  bool gitignore = false;
  // --exec: the program, found as execvp would find it, and its arguments.
  std::string command_path;
  std::vector<std::string> command;
  bool restart = false;
  double debounce = 0.05;  // --debounce, in seconds
  bool on_start = false;   // --on-start
  bool clear = false;      // --clear
  long count = 0;          // 0: no limit
  double timeout = 0.0;    // seconds; 0: wait forever
  bool stats = false;
  bool quiet = false;
  std::string plugin;                  // empty: search the usual places
  std::optional<std::uint64_t> since;  // --since: an event id
  bool history_only = false;           // --history: the history alone
  bool latest_id = false;              // --latest-id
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
