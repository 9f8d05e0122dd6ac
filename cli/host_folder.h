// Folders as the host knows them: a path id and the host's own rendering of
// the folder as an absolute file-system path.
#pragma once

#include <host/interface.h>

#include <string>

namespace dirsentry_cli {

struct HostFolder {
  short path_id = 0;
  std::string path;  // absolute, ends with "/", as events name it
};

// Looks the folder up in the host. On failure returns the host's status and
// leaves `out` as it was; a path naming something other than a folder gives
// HOST_ERR_INVALID.
host_err resolve_host_folder(const std::string &fs_path, HostFolder &out);

// Why the host refused a folder, in words.
const char *host_error_text(host_err err);

}  // namespace dirsentry_cli
