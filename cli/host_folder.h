// Folders as the host knows them: a path id and the host's own rendering of
// the folder as an absolute file-system path.
#pragma once

#include <host/interface.h>

#include <string>

namespace dirsentry_cli {

// One hold on a host path id, given back when it goes: the host can name
// only so many folders at once, and a subscription needs its id only while
// "setpath" runs.
class HeldPathId {
 public:
  HeldPathId() = default;
  explicit HeldPathId(short id) : id_(id) {}
  HeldPathId(HeldPathId &&other) noexcept : id_(other.id_) { other.id_ = 0; }
  HeldPathId &operator=(HeldPathId &&other) noexcept;
  ~HeldPathId();

  short get() const { return id_; }

 private:
  short id_ = 0;
};

struct HostFolder {
  HeldPathId path_id;
  std::string path;  // absolute, ends with "/", as events name it
};

// A hold on the host's id for a folder. On failure returns the host's status
// and leaves `out` as it was; a path naming something other than a folder
// gives HOST_ERR_INVALID.
host_err hold_folder_id(const std::string &fs_path, HeldPathId &out);

// Looks the folder up in the host, with the host's own rendering of it. On failure returns the
// host's status, leaves `out` as it was and holds no id; a path naming something other than a
// folder gives HOST_ERR_INVALID.
host_err resolve_host_folder(const std::string &fs_path, HostFolder &out);

// Why the host refused a folder, in words.
const char *host_error_text(host_err err);

}  // namespace dirsentry_cli
