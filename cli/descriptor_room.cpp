#include "descriptor_room.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace dirsentry_cli {

void make_room_for_descriptors(std::size_t count) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t highest = std::min<rlim_t>(count, limit.rlim_cur) - 1;
  // The table starts with room for 64.
  if (count == 0 || highest < 64) return;
  const int any = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (any < 0) return;
  // A descriptor at the top makes the table that large; closing it leaves it so.
  const int top = fcntl(any, F_DUPFD_CLOEXEC, static_cast<int>(highest));
  if (top >= 0) close(top);
  close(any);
}

}  // namespace dirsentry_cli
