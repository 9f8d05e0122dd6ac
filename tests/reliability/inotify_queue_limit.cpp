#include "inotify_queue_limit.h"

#include <fstream>

namespace {

constexpr const char *kSetting = "/proc/sys/fs/inotify/max_queued_events";

bool write_setting(long value) {
  std::ofstream out(kSetting);
  return static_cast<bool>(out << value << '\n') && static_cast<bool>(out.flush());
}

}  // namespace

InotifyQueueLimit::InotifyQueueLimit(long events) {
  long current = 0;
  if (!(std::ifstream(kSetting) >> current) || current <= 0) return;
  if (write_setting(events)) saved_ = current;
}

InotifyQueueLimit::~InotifyQueueLimit() {
  if (saved_ > 0) write_setting(saved_);
}
