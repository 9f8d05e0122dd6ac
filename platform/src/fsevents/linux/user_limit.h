// A per-user kernel limit as it holds for this process. The kernel counts
// inotify and fanotify use per user of each user namespace, and holds a user
// to the limit of its own namespace and of every namespace above it, up to
// the first, whose limit is the system's setting (fs.inotify.*,
// fs.fanotify.*); the namespace's own is under user. A process can read only
// those two, so the lower of them is what it can know of its limit (exact
// in the first namespace and in one made from it).
#pragma once

#include <string>

namespace platform::fsevents {

struct UserLimit {
  std::string setting;  // the one that holds: "user.max_fanotify_marks"
  long value = -1;      // -1: neither could be read
};

// `system_setting` ("fs.fanotify.max_user_marks") and the same limit of the
// namespace (`namespace_setting`: "user.max_fanotify_marks").
UserLimit user_limit(const char *system_setting, const char *namespace_setting);

}  // namespace platform::fsevents
