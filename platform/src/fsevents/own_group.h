// Who made a change: whether a process is of the process group set as this
// process's own (platform_set_own_process_group). A change is read from the
// kernel some time after it was made, when the process that made it may have
// ended and been reaped, and a pid that is gone tells no group. So a pid that
// is gone still counts when it was the group's leader (whose pid is the
// group's id) or a member already seen, and a group set aside (its command
// ended, another began) still counts for a while after.
#pragma once

#include <sys/types.h>

namespace platform::fsevents {

// 0 for none. The group set before is remembered for kOwnGroupAfterEnd.
void set_own_process_group(pid_t group);

// Whether the process `pid` made a change as one of the own group.
bool made_by_own_group(pid_t pid);

// How long a group set aside still counts: long enough for the last changes
// of a command that just ended to be read behind a burst of others.
inline constexpr double kOwnGroupAfterEnd = 2.0;

}  // namespace platform::fsevents
