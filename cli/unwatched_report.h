// Folders the platform could not watch, told to the user on standard error
// once per cause: how many, and where a kernel limit was the cause, which
// limit, its value now and the line that raises it.
#pragma once

#include <platform/control.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "failure.h"

namespace dirsentry_cli {

// Every cause of a folder left unwatched, in the order they are told.
inline constexpr PlatformUnwatchedCause kUnwatchedCauses[] = {
    kPlatformUnwatchedNoAccess,   kPlatformUnwatchedWatchLimit,    kPlatformUnwatchedInstanceLimit,
    kPlatformUnwatchedGroupLimit, kPlatformUnwatchedNoDescriptors, kPlatformUnwatchedOtherCause};

class UnwatchedReport {
 public:
  // Folders the streams could not watch, for every cause.
  static long count(const std::vector<ConstFSEventStreamRef> &streams);
  // Warns about each cause met in the streams and not told yet.
  void tell_new(const std::vector<ConstFSEventStreamRef> &streams);

 private:
  std::array<bool, kPlatformUnwatchedGroupLimit + 1> told_{};  // by cause
};

// Why `folders` folders were not watched for `cause` on `backend` (a
// platform backend name, or null when no stream started), in words.
std::string unwatched_reason(PlatformUnwatchedCause cause, long folders, const char *backend);
// "N folders could not be watched: " and the reason.
std::string unwatched_message(PlatformUnwatchedCause cause, long folders, const char *backend);
// The cause a stream counted first among its unwatched folders.
PlatformUnwatchedCause first_unwatched_cause(ConstFSEventStreamRef stream);

// Why watching cannot go on when one of the streams did not start.
std::optional<Failure> unstarted_stream_failure(const std::vector<ConstFSEventStreamRef> &streams);

}  // namespace dirsentry_cli
