#include "event_id.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>

namespace platform::fsevents {
namespace {

// This process's last id: the counter itself without the shared one.
std::atomic<FSEventStreamEventId> s_last{0};

FSEventStreamEventId clock_now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec < 0) return 1;  // a clock set before 1970 still gives ids that increase
  return static_cast<FSEventStreamEventId>(now.tv_sec) * 1000000u +
         static_cast<FSEventStreamEventId>(now.tv_nsec) / 1000u;
}

// The user's last id, shared by every process of the user, or null. Per
// user, so that another user can neither push our ids up nor take them:
// the file must be the user's own, private and a plain file; another user
// who made the name first only leaves us the process's own counter, whose
// ids are still the clock's.
std::atomic<FSEventStreamEventId> *open_shared_last() {
  const std::string path = "/dev/shm/dirsentry-event-ids." + std::to_string(geteuid());
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  struct stat st;
  void *mapped = MAP_FAILED;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
      (st.st_mode & 077) == 0 && st.st_nlink == 1 &&
      (st.st_size >= static_cast<off_t>(sizeof(FSEventStreamEventId)) ||
       ftruncate(fd, sizeof(FSEventStreamEventId)) == 0))
    mapped = mmap(nullptr, sizeof(FSEventStreamEventId), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  static_assert(std::atomic<FSEventStreamEventId>::is_always_lock_free);
  return mapped == MAP_FAILED ? nullptr : static_cast<std::atomic<FSEventStreamEventId> *>(mapped);
}

std::atomic<FSEventStreamEventId> *shared_last() {
  static std::atomic<FSEventStreamEventId> *const shared = open_shared_last();
  return shared;
}

// `last` moved to the first of `count` ids after it and not before `floor`.
FSEventStreamEventId take(std::atomic<FSEventStreamEventId> &last, FSEventStreamEventId floor,
                          FSEventStreamEventId count) {
  FSEventStreamEventId seen = last.load(std::memory_order_relaxed);
  FSEventStreamEventId first;
  do {
    first = std::max(seen + 1, floor);
  } while (!last.compare_exchange_weak(seen, first + count - 1, std::memory_order_relaxed));
  return first;
}

}  // namespace

FSEventStreamEventId next_event_id() { return next_event_ids(1); }

FSEventStreamEventId next_event_ids(FSEventStreamEventId count) {
  // More than one id per microsecond, or a clock set back: count on from the last.
  std::atomic<FSEventStreamEventId> *shared = shared_last();
  if (!shared) return take(s_last, clock_now(), count);
  const FSEventStreamEventId first = take(*shared, clock_now(), count);
  FSEventStreamEventId seen = s_last.load(std::memory_order_relaxed);
  while (seen < first + count - 1 &&
         !s_last.compare_exchange_weak(seen, first + count - 1, std::memory_order_relaxed)) {
  }
  return first;
}

FSEventStreamEventId current_event_id() {
  FSEventStreamEventId last = s_last.load(std::memory_order_relaxed);
  if (std::atomic<FSEventStreamEventId> *shared = shared_last())
    last = std::max(last, shared->load(std::memory_order_relaxed));
  return std::max(last, clock_now() - 1);
}

}  // namespace platform::fsevents
