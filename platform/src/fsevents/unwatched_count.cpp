#include "unwatched_count.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform::fsevents {

PlatformUnwatchedCause unwatched_cause(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
      return kPlatformUnwatchedNoAccess;
    case ENOSPC:
      return kPlatformUnwatchedWatchLimit;
    case EMFILE:
    case ENFILE:
      return kPlatformUnwatchedNoDescriptors;
    default:
      return kPlatformUnwatchedOtherCause;
  }
}

PlatformUnwatchedCause instance_failure_cause(int error) {
  if (error != EMFILE) return unwatched_cause(error);
  // A descriptor still to be had means the instance limit was the one hit.
  int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (probe < 0) return kPlatformUnwatchedNoDescriptors;
  close(probe);
  return kPlatformUnwatchedInstanceLimit;
}

void UnwatchedCount::add(PlatformUnwatchedCause cause, long folders) {
  counts_[static_cast<std::size_t>(cause)].fetch_add(folders, std::memory_order_relaxed);
}

long UnwatchedCount::count(PlatformUnwatchedCause cause) const {
  if (cause != kPlatformUnwatchedAnyCause)
    return counts_[static_cast<std::size_t>(cause)].load(std::memory_order_relaxed);
  long sum = 0;
  for (const std::atomic<long> &c : counts_) sum += c.load(std::memory_order_relaxed);
  return sum;
}

void UnwatchedCount::clear() {
  for (std::atomic<long> &c : counts_) c.store(0, std::memory_order_relaxed);
}

}  // namespace platform::fsevents
