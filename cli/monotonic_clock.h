// Seconds on the monotonic clock, for intervals only.
#pragma once

#include <time.h>

namespace dirsentry_cli {

inline double monotonic_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace dirsentry_cli
