#include "unwatched_count.h"

#include <dirent.h>
#include <sys/resource.h>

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

namespace {

// Descriptors other threads of this layer may hold for a moment (the crawl
// workers' open folders, the service's reads), so that a process this close
// to its limit ran out of descriptors rather than of instances.
constexpr long kPassingDescriptors = 8;

bool near_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  DIR *fds = opendir("/proc/self/fd");
  if (fds == nullptr) return errno == EMFILE || errno == ENFILE;
  long open = -3;  // ".", ".." and the listing's own descriptor
  while (readdir(fds) != nullptr) ++open;
  closedir(fds);
  return open + kPassingDescriptors >= static_cast<long>(limit.rlim_cur);
}

}  // namespace

PlatformUnwatchedCause instance_failure_cause(int error) {
  if (error != EMFILE) return unwatched_cause(error);
  return near_descriptor_limit() ? kPlatformUnwatchedNoDescriptors
                                 : kPlatformUnwatchedInstanceLimit;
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
