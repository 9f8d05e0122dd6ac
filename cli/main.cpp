// dirsentry: a command-line host of the dirsentry plug-in.
#include <malloc.h>

#include <cstdio>

#include "exit_status.h"
#include "failure.h"
#include "history_session.h"
#include "options.h"
#include "watch_session.h"

int main(int argc, char **argv) {
  using namespace dirsentry_cli;
  // Two heaps: the main thread's, and one that the watch's other threads (the
  // crawl's, the service's) share. They allocate a little at a time, and a
  // heap of their own each would keep its freed pages resident for the rest
  // of the watch.
  mallopt(M_ARENA_MAX, 2);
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
