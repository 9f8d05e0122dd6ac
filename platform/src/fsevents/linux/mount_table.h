// The process's mount table, read from /proc/self/mountinfo, and what
// changed in it between two reads.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace platform::fsevents {

class MountTable {
 public:
  // Reads the table from `fd` (an open mountinfo file) from its start.
  void read(int fd);
  // Mount points of mounts present now and not at the previous read, and of
  // those gone since.
  const std::vector<std::string> &mounted() const { return mounted_; }
  const std::vector<std::string> &unmounted() const { return unmounted_; }

 private:
  std::map<long, std::string> by_id_;  // mount id -> mount point
  std::vector<std::string> mounted_, unmounted_;
};

// The mount point field of one mountinfo line, its octal escapes undone;
// empty if the line is malformed. Exposed for tests.
std::string mountinfo_point(const std::string &line, long *id);

}  // namespace platform::fsevents
