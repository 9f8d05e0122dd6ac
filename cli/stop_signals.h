// SIGHUP, SIGINT, SIGTERM and SIGQUIT end the watch: they stop the main thread's run loop so
// that everything is freed on the way out. SIGPIPE is ignored, so a reader
// that goes away shows up as a failed write instead of killing the program.
#pragma once

namespace dirsentry_cli {

// Call on the main thread, whose run loop delivers the events.
void install_stop_signals();
bool stop_requested();

}  // namespace dirsentry_cli
