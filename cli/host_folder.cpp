/*
 * Gets path ids from the host and gives each back through HeldPathId, whose id 0 means that
 * nothing is held. resolve_host_folder() builds on hold_folder_id() and adds the host's own
 * spelling of the path. Both work on locals and fill `out` as their last step, so an early return
 * releases the id.
 */
#include "host_folder.h"

#include <host/runtime.h>

#include <utility>

namespace dirsentry_cli {

HeldPathId &HeldPathId::operator=(HeldPathId &&other) noexcept {
  // Without this test a self-move would release the id and then lose it.
  if (this != &other) {
    if (id_ != 0) path_release(id_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

HeldPathId::~HeldPathId() {
  if (id_ != 0) path_release(id_);
}

host_err hold_folder_id(const std::string &fs_path, HeldPathId &out) {
  if (fs_path.size() >= HOST_PATH_MAX) return HOST_ERR_TOO_LONG;
  short id = 0;
  char name[HOST_FILENAME_MAX] = "";
  if (host_err err = path_frompathname(fs_path.c_str(), &id, name)) return err;
  // Held before the name is looked at, so that the refusal below gives the id back. A name left
  // over means that the path ends in something other than a folder.
  HeldPathId held(id);
  if (name[0] != '\0') return HOST_ERR_INVALID;
  out = std::move(held);
  return HOST_ERR_NONE;
}

host_err resolve_host_folder(const std::string &fs_path, HostFolder &out) {
  HeldPathId held;
  if (host_err err = hold_folder_id(fs_path, held)) return err;
  char host_name[HOST_PATH_MAX];
  char native[HOST_PATH_MAX];
  if (host_err err = path_topathname(held.get(), "", host_name)) return err;
  if (host_err err =
          path_nameconform(host_name, native, HOST_PATH_STYLE_NATIVE, HOST_PATH_TYPE_ABSOLUTE))
    return err;
  out.path = native;
  // "/srv/data" becomes "/srv/data/", while "/" stays as it is.
  if (out.path.back() != '/') out.path += '/';
  out.path_id = std::move(held);
  return HOST_ERR_NONE;
}

const char *host_error_text(host_err err) {
  switch (err) {
    case HOST_ERR_NOT_FOUND:
      return "no such folder";
    case HOST_ERR_INVALID:
      return "not a folder";
    case HOST_ERR_TOO_LONG:
      return "path too long for the host (its limit is 2047 bytes, as an absolute path)";
    case HOST_ERR_EXHAUSTED:
      return "the host has no path ids left (it can tell at most 65535 folders apart at once)";
    case HOST_ERR_NO_MEMORY:
      return "out of memory";
    default:
      return "the host refused the folder";
  }
}

}  // namespace dirsentry_cli
