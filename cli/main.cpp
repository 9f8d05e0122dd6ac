// dirsentry: a command-line host of the dirsentry plug-in.
#include <cstdio>

#include "exit_status.h"
#include "failure.h"
#include "history_session.h"
#include "options.h"
#include "watch_session.h"

int main(int argc, char **argv) {
  using namespace dirsentry_cli;
  ParseResult parsed = parse_options(argc, argv);
  if (!parsed.options) {
    write_message(parsed.error);
    std::fputs("Try 'dirsentry --help' for more information.\n", stderr);
    return kExitUsage;
  }
  if (parsed.options->help) {
    std::fputs(usage_text(), stdout);
    return kExitOk;
  }
  if (parsed.options->version) {
    std::printf("dirsentry %s\n", DIRSENTRY_VERSION);
    return kExitOk;
  }
  if (parsed.options->latest_id) return print_latest_id();
  return run_watch_session(*parsed.options);
}
