// One run of the program, from checking the folders to freeing every
// instance: start-up, the run loop of the main thread, and teardown.
#pragma once

#include "options.h"

namespace dirsentry_cli {

// Returns the exit status.
int run_watch_session(const Options &options);

}  // namespace dirsentry_cli
