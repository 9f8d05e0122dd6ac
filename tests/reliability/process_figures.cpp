/*
 * Measures the running process through /proc/self: descriptors by listing its fd directory, memory
 * from statm. Where the directory or statm cannot be read, the counts give -1 and the kinds an
 * empty string.
 */
#include "process_figures.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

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

long settled_descriptors() {
  long last = open_descriptors();
  // Ten equal readings in a row, 20 ms apart, end the wait; a change starts the run again, and
  // 1000 rounds (about 20 s) cap it.
  for (int unchanged = 0, rounds = 0; unchanged < 10 && rounds < 1000; ++rounds) {
    usleep(20000);
    const long now = open_descriptors();
    unchanged = now == last ? unchanged + 1 : 0;
    last = now;
  }
  return last;
}

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  if (!(statm >> size >> resident)) return -1;
  // statm counts pages: with 4096-byte pages, 300 resident pages give 300 * 4 = 1200 KiB.
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

std::string descriptor_kinds() {
  std::map<std::string, int> kinds;
  DIR *dir = opendir("/proc/self/fd");
  if (!dir) return "";
  while (dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[256] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    if (readlink(link.c_str(), target, sizeof target - 1) < 0) continue;
    std::string kind = target;
    // The listing's own descriptor is a path too, so unlike in open_descriptors it is counted
    // here.
    if (kind.starts_with("/")) kind = "file";
    ++kinds[kind];
  }
  closedir(dir);
  std::string out;
  for (const auto &[kind, n] : kinds) out += kind + ": " + std::to_string(n) + "; ";
  return out;
}
