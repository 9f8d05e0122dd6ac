#include "unwatched_report.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "failure.h"

namespace dirsentry_cli {
namespace {

// What to suggest when a limit was reached: well past what was needed, and
// never below what common desktop setups already use.
constexpr long kSuggestedAtLeast = 524288;

// A kernel setting's value now, or -1 when it cannot be read.
long sysctl_value(const std::string &name) {
  std::string file = "/proc/sys/" + name;
  std::replace(file.begin(), file.end(), '.', '/');
  std::ifstream in(file);
  long value = -1;
  if (!(in >> value)) return -1;
  return value;
}

bool on_fanotify(const char *backend) {
  if (backend != nullptr) return std::strncmp(backend, "fanotify", 8) == 0;
  // No stream started to say which: the backend the environment forces.
  const char *forced = std::getenv("DIRSENTRY_BACKEND");
  return forced != nullptr && std::strncmp(forced, "fanotify", 8) == 0;
}

// A per-user limit as the system sets it (`name`), or, in a user namespace
// (a container) whose own limit is lower, as the namespace sets it
// (`namespace_name`, under user.): the kernel holds a user to both, and the
// system's setting says nothing of the namespace's. Outside any namespace
// the two are one setting.
std::string limit_reached(const char *what, std::string name, const std::string &namespace_name,
                          long folders) {
  long now = sysctl_value(name);
  const long own = sysctl_value(namespace_name);
  if (own >= 0 && (now < 0 || own < now)) {
    name = namespace_name;
    now = own;
  }
  long suggested = now < 0 ? kSuggestedAtLeast : std::max(kSuggestedAtLeast, 2 * (now + folders));
  return std::string("the per-user limit on ") + what + " was reached (" + name + " = " +
         (now < 0 ? std::string("unknown") : std::to_string(now)) + "); raise it with: sysctl " +
         name + "=" + std::to_string(suggested);
}

}  // namespace

std::string unwatched_reason(PlatformUnwatchedCause cause, long folders, const char *backend) {
  const bool fanotify = on_fanotify(backend);
  switch (cause) {
    case kPlatformUnwatchedWatchLimit:
      return fanotify ? limit_reached("fanotify marks", "fs.fanotify.max_user_marks",
                                      "user.max_fanotify_marks", folders)
                      : limit_reached("inotify watches", "fs.inotify.max_user_watches",
                                      "user.max_inotify_watches", folders);
    // Every backend watches its root with an inotify instance.
    case kPlatformUnwatchedInstanceLimit:
      return limit_reached("inotify instances", "fs.inotify.max_user_instances",
                           "user.max_inotify_instances", folders);
    case kPlatformUnwatchedGroupLimit:
      return limit_reached("fanotify groups", "fs.fanotify.max_user_groups",
                           "user.max_fanotify_groups", folders);
    case kPlatformUnwatchedNoDescriptors: {
      rlimit limit{};
      getrlimit(RLIMIT_NOFILE, &limit);
      return "the process ran out of file descriptors (ulimit -n = " +
             std::to_string(static_cast<long long>(limit.rlim_cur)) +
             "); raise it with: ulimit -n " +
             std::to_string(static_cast<long long>(limit.rlim_max)) +
             " (or, for the whole system, sysctl fs.file-max)";
    }
    case kPlatformUnwatchedNoAccess:
      return "permission denied, so changes in them are not reported";
    default:
      return "the platform refused them, so changes in them are not reported";
  }
}

std::string unwatched_message(PlatformUnwatchedCause cause, long folders, const char *backend) {
  return std::to_string(folders) + (folders == 1 ? " folder" : " folders") +
         " could not be watched: " + unwatched_reason(cause, folders, backend);
}

PlatformUnwatchedCause first_unwatched_cause(ConstFSEventStreamRef stream) {
  for (PlatformUnwatchedCause cause : kUnwatchedCauses)
    if (platform_stream_unwatched_folders(stream, cause) > 0) return cause;
  return kPlatformUnwatchedOtherCause;
}

std::optional<Failure> unstarted_stream_failure(const std::vector<ConstFSEventStreamRef> &streams) {
  for (ConstFSEventStreamRef stream : streams) {
    if (platform_stream_backend(stream) != nullptr) continue;
    long folders = platform_stream_unwatched_folders(stream, kPlatformUnwatchedAnyCause);
    return Failure{kExitCannotWatch,
                   "cannot start watching: " +
                       unwatched_reason(first_unwatched_cause(stream), folders, nullptr)};
  }
  return std::nullopt;
}

long UnwatchedReport::count(const std::vector<ConstFSEventStreamRef> &streams) {
  long n = 0;
  for (ConstFSEventStreamRef stream : streams)
    n += platform_stream_unwatched_folders(stream, kPlatformUnwatchedAnyCause);
  return n;
}

void UnwatchedReport::tell_new(const std::vector<ConstFSEventStreamRef> &streams) {
  for (PlatformUnwatchedCause cause : kUnwatchedCauses) {
    if (told_[cause]) continue;
    long folders = 0;
    const char *backend = nullptr;
    for (ConstFSEventStreamRef stream : streams) {
      long n = platform_stream_unwatched_folders(stream, cause);
      if (n > 0 && backend == nullptr) backend = platform_stream_backend(stream);
      folders += n;
    }
    if (folders == 0) continue;
    told_[cause] = true;
    write_message("warning: " + unwatched_message(cause, folders, backend));
  }
}

}  // namespace dirsentry_cli
