/*
 * Overwrites the kernel's queue settings under /proc and puts the old values back on destruction,
 * each one only if its own write succeeded.
 */
#include "inotify_queue_limit.h"

#include <fstream>

namespace {

constexpr const char *kSetting = "/proc/sys/fs/inotify/max_queued_events";
// fanotify groups with a bounded queue take theirs from here.
constexpr const char *kFanotifySetting = "/proc/sys/fs/fanotify/max_queued_events";

// The flush makes the kernel see the value before the result is taken; a refusal would otherwise
// stay hidden in the stream's buffer.
bool write_setting(long value, const char *setting = kSetting) {
  std::ofstream out(setting);
  return static_cast<bool>(out << value << '\n') && static_cast<bool>(out.flush());
}

}  // namespace

InotifyQueueLimit::InotifyQueueLimit(long events) {
  long current = 0;
  if (!(std::ifstream(kSetting) >> current) || current <= 0) return;
  if (write_setting(events)) saved_ = current;
  if (saved_ > 0 && (std::ifstream(kFanotifySetting) >> saved_fanotify_) &&
      !write_setting(events, kFanotifySetting))
    saved_fanotify_ = 0;
}

InotifyQueueLimit::~InotifyQueueLimit() {
  if (saved_ > 0) write_setting(saved_);
  if (saved_fanotify_ > 0) write_setting(saved_fanotify_, kFanotifySetting);
}
