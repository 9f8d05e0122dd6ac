// --since, --history and --latest-id: what changed while nobody was looking,
// from the journal service's history, through one platform stream on every
// folder operand (the plug-in itself always watches from now on).
#pragma once

#include "options.h"

namespace dirsentry_cli {

// Prints the history since `options.since`, then, without --history, goes
// on with live changes. Returns the exit status.
int run_history_session(const Options &options);

// Prints the current event id. Returns the exit status.
int print_latest_id();

}  // namespace dirsentry_cli
