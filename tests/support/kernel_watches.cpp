#include "kernel_watches.h"

#include <dirent.h>

#include <fstream>
#include <string>

KernelWatches kernel_watches(pid_t pid) {
  const std::string folder =
      (pid == 0 ? std::string("/proc/self") : "/proc/" + std::to_string(pid)) + "/fdinfo";
  KernelWatches found;
  DIR *d = opendir(folder.c_str());
  if (!d) return found;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream info(folder + "/" + e->d_name);
    for (std::string line; std::getline(info, line);) {
      if (line.rfind("inotify wd:", 0) == 0) ++found.inotify_watches;
      if (line.rfind("fanotify ino:", 0) == 0) ++found.fanotify_marks;
    }
  }
  closedir(d);
  return found;
}
