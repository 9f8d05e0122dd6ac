#include "fanotify_hand_over.h"

#include <cstdlib>
#include <cstring>

#include "user_limit.h"

namespace platform::fsevents {

std::size_t hand_over_mark_cap() {
  // For tests and operators: the cap itself.
  if (const char *cap = std::getenv("DIRSENTRY_HAND_OVER_MARKS"); cap && *cap)
    return std::strtoul(cap, nullptr, 10);
  const long limit = user_limit("fs.fanotify.max_user_marks", "user.max_fanotify_marks").value;
  // Unreadable: the kernel's default before it scaled the limit with memory.
  return static_cast<std::size_t>(limit < 0 ? 8192 : limit) / 4;
}

bool hand_over_enabled() {
  const char *value = std::getenv("DIRSENTRY_HAND_OVER");
  return !value || std::strcmp(value, "off") != 0;
}

}  // namespace platform::fsevents
