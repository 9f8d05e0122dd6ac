// The folders a stream could not watch, by cause, so that a host can tell
// its user which limit to raise.
#pragma once

#include <platform/control.h>

#include <array>
#include <atomic>

namespace platform::fsevents {

// One past the highest cause (the group limit, numbered last).
constexpr int kUnwatchedCauses = kPlatformUnwatchedGroupLimit + 1;

// The cause of a failure to watch or read a folder, from its errno.
PlatformUnwatchedCause unwatched_cause(int error);
// The same for a failure to make the kernel instance itself, where EMFILE
// means either the per-user instance limit or the descriptor limit: the
// latter when the process is at (or within a few of) its limit.
PlatformUnwatchedCause instance_failure_cause(int error);

// Thread-safe.
class UnwatchedCount {
 public:
  void add(PlatformUnwatchedCause cause, long folders = 1);
  // kPlatformUnwatchedAnyCause: the sum over every cause.
  long count(PlatformUnwatchedCause cause) const;
  void clear();

 private:
  std::array<std::atomic<long>, kUnwatchedCauses> counts_{};
};

}  // namespace platform::fsevents
