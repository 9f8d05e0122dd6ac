// What a process holds in the kernel for watching folders, read from its
// descriptors' /proc/PID/fdinfo entries: what each folder really costs.
#pragma once

#include <sys/types.h>

struct KernelWatches {
  int inotify_watches = 0;  // "inotify wd:" entries
  int fanotify_marks = 0;   // "fanotify ino:" entries: marks on single folders
  int fanotify_groups = 0;  // distinct fanotify groups (duplicated descriptors count once)
};

// Of process `pid` (0: this process), summed over all its descriptors, a
// descriptor that duplicates one counted already left out.
KernelWatches kernel_watches(pid_t pid = 0);
