#include "stop_signals.h"

#include <platform/CoreFoundation.h>
#include <signal.h>

#include <initializer_list>

namespace dirsentry_cli {
namespace {

volatile sig_atomic_t s_stop_requested = 0;
CFRunLoopRef s_main_loop = nullptr;

void on_stop_signal(int) {
  s_stop_requested = 1;
  CFRunLoopStop(s_main_loop);  // safe in a signal handler
}

}  // namespace

void install_stop_signals() {
  s_main_loop = CFRunLoopGetCurrent();
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  // A closed terminal (SIGHUP) and Ctrl-\ (SIGQUIT) stop as cleanly as
  // Ctrl-C: an --exec command's group is stopped before the program exits.
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) sigaction(sig, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

bool stop_requested() { return s_stop_requested != 0; }

}  // namespace dirsentry_cli
