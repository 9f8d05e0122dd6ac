// Running the calling thread's run loop from tests. Time bounds here only
// guard against hangs; nothing is asserted about how long anything takes.
#pragma once

#include <functional>

// Runs the loop until `done` holds; false when `bound_seconds` pass first.
bool run_until(const std::function<bool()> &done, double bound_seconds = 10);
// Runs the loop for `seconds`.
void run_for(double seconds);
// Runs the loop until `activity` has not changed for `quiet_seconds`;
// false when `bound_seconds` pass first.
bool run_until_quiet(const std::function<long()> &activity, double quiet_seconds = 1.0,
                     double bound_seconds = 60);
