#include "process_figures.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>

long open_descriptors() {
  DIR *dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  long n = 0;
  while (dirent *entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n - 1;  // the listing's own descriptor
}

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  if (!(statm >> size >> resident)) return -1;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}
