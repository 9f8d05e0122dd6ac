// What the process holds, read from /proc/self.
#pragma once

// Open file descriptors.
long open_descriptors();
// Resident set size in KiB.
long resident_kib();
