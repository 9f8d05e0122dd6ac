/*
 * Polls a condition between short turns of the calling thread's run loop, so that its sources and
 * timers can run while a test waits. Deadlines use the steady clock, and are looked at only
 * between turns, so a long callback can overrun them.
 */
#include "wait_until.h"

#include <platform/CoreFoundation.h>

#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point after(double seconds) {
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Returns early once a source is handled, so callers look again at once.
void turn() { CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.02, true); }

}  // namespace

bool run_until(const std::function<bool()> &done, double bound_seconds) {
  const auto deadline = after(bound_seconds);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    turn();
  }
  return true;
}

void run_for(double seconds) {
  const auto deadline = after(seconds);
  while (Clock::now() < deadline) turn();
}

bool run_until_quiet(const std::function<long()> &activity, double quiet_seconds,
                     double bound_seconds) {
  const auto deadline = after(bound_seconds);
  long seen = activity();
  auto quiet_from = Clock::now();
  for (;;) {
    turn();
    const auto now = Clock::now();
    const long current = activity();
    // A change in either direction restarts the quiet span.
    if (current != seen) {
      seen = current;
      quiet_from = now;
    } else if (now - quiet_from >= std::chrono::duration<double>(quiet_seconds)) {
      return true;
    }
    if (now > deadline) return false;
  }
}
