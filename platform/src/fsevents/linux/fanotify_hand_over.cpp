#include "fanotify_hand_over.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform::fsevents {

std::size_t hand_over_mark_cap() {
  // For tests and operators: the cap itself.
  if (const char *cap = std::getenv("DIRSENTRY_HAND_OVER_MARKS"); cap && *cap)
    return std::strtoul(cap, nullptr, 10);
  // The kernel's default before it scaled the limit with memory.
  unsigned long limit = 8192;
  if (std::FILE *f = std::fopen("/proc/sys/fs/fanotify/max_user_marks", "re")) {
    if (std::fscanf(f, "%lu", &limit) != 1) limit = 8192;
    std::fclose(f);
  }
  return limit / 4;
}

bool hand_over_enabled() {
  const char *value = std::getenv("DIRSENTRY_HAND_OVER");
  return !value || std::strcmp(value, "off") != 0;
}

}  // namespace platform::fsevents
