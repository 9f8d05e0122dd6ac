// What the process holds, read from /proc/self.
#pragma once

// Open file descriptors.
long open_descriptors();
// Open file descriptors once closes handed to a background thread are done:
// the count when it has not changed for a moment.
long settled_descriptors();
// What the open descriptors are, counted by kind ("anon_inode:inotify": 3).
#include <string>
std::string descriptor_kinds();
// Resident set size in KiB.
long resident_kib();
