/*
 * Resolves a folder in two calls, the second only when a name is left over.
 */
#include "host_paths.h"

#include <host/runtime.h>

short folder_id(const std::string &folder) {
  short id = 0;
  char name[HOST_FILENAME_MAX] = {};
  if (path_frompathname(folder.c_str(), &id, name) != 0) return 0;
  if (name[0] && path_getpath(id, name, &id) != 0) return 0;
  return id;
}
