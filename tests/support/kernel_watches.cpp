#include "kernel_watches.h"

#include <dirent.h>
#include <linux/kcmp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

// Whether descriptors `a` and `b` of `pid` are one open file (a duplicate
// shows the same marks and is not another group or instance).
bool same_file(pid_t pid, int a, int b) {
  return syscall(SYS_kcmp, pid, pid, KCMP_FILE, a, b) == 0;
}

}  // namespace

KernelWatches kernel_watches(pid_t pid) {
  const pid_t who = pid == 0 ? getpid() : pid;
  const std::string proc = "/proc/" + std::to_string(who);
  KernelWatches found;
  DIR *d = opendir((proc + "/fdinfo").c_str());
  if (!d) return found;
  std::vector<int> counted;  // inotify and fanotify descriptors, one per open file
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char link[64] = "";
    const ssize_t n = readlink((proc + "/fd/" + e->d_name).c_str(), link, sizeof link - 1);
    if (n > 0) link[n] = '\0';
    const bool fanotify = std::string(link) == "anon_inode:[fanotify]";
    if (!fanotify && std::string(link) != "anon_inode:inotify") continue;
    const int fd = std::stoi(e->d_name);
    bool duplicate = false;
    for (int other : counted) duplicate = duplicate || same_file(who, fd, other);
    if (duplicate) continue;
    counted.push_back(fd);
    found.fanotify_groups += fanotify;
    std::ifstream info(proc + "/fdinfo/" + e->d_name);
    for (std::string line; std::getline(info, line);) {
      if (line.rfind("inotify wd:", 0) == 0) ++found.inotify_watches;
      if (line.rfind("fanotify ino:", 0) == 0) ++found.fanotify_marks;
    }
  }
  closedir(d);
  return found;
}
