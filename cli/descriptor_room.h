// Room in the process's descriptor table for what the watch will open, made
// before any other thread starts.
#pragma once

#include <cstddef>

namespace dirsentry_cli {

// Grows the descriptor table at once to hold `count` descriptors (at most
// the soft RLIMIT_NOFILE). The kernel doubles the table as descriptors are
// opened, and in a process with several threads each growth waits for an
// RCU grace period, tens of milliseconds on a busy machine: a thousand
// folder operands, some three thousand descriptors, would wait for six.
// Grown while the process has one thread, it waits for none.
void make_room_for_descriptors(std::size_t count);

}  // namespace dirsentry_cli
