// What a process holds in the kernel for watching folders, read from its
// descriptors' /proc/PID/fdinfo entries: what each folder really costs.
#pragma once

#include <sys/types.h>

struct KernelWatches {
  int inotify_watches = 0;  // "inotify wd:" entries
  int fanotify_marks = 0;   // "fanotify ino:" entries: marks on single folders
};

// Of process `pid` (0: this process), summed over all its descriptors.
KernelWatches kernel_watches(pid_t pid = 0);
