// The process's mount table, read from /proc/self/mountinfo: what changed in
// it between two reads, and where a file system is mounted.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace platform::fsevents {

// One line of mountinfo, its octal escapes ("\040" for a space) undone.
struct MountInfoLine {
  long id = 0;
  dev_t device = 0;
  std::string root;  // the folder of the file system seen there; "/" for all of it
  std::string point;
  bool operator==(const MountInfoLine &) const = default;
};

class MountTable {
 public:
  // Reads the table from `fd` (an open mountinfo file) from its start.
  void read(int fd);
  // Mount points of mounts present now and not at the previous read, and of
  // those gone since.
  const std::vector<std::string> &mounted() const { return mounted_; }
  const std::vector<std::string> &unmounted() const { return unmounted_; }

 private:
  // By mount id. The kernel gives a freed id to the next mount at once, so
  // a line under a known id is the same mount only if nothing else changed.
  std::map<long, MountInfoLine> by_id_;
  std::vector<std::string> mounted_, unmounted_;
};

// False, for a malformed line, when a field is missing or not a number.
bool parse_mountinfo_line(std::string_view line, MountInfoLine &out);

// Where the file system of `device` is mounted with its own root (else where a
// folder of it is bound); empty when it is not mounted.
std::string mount_point_of(dev_t device);

}  // namespace platform::fsevents
