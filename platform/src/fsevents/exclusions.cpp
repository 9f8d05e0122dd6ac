#include "backend.h"

namespace platform::fsevents {

bool is_excluded(const std::vector<std::string> &excluded, std::string_view path) {
  for (const std::string &x : excluded) {
    if (x.empty()) return true;  // the root itself
    if (path.size() >= x.size() && path.compare(0, x.size(), x) == 0 &&
        (path.size() == x.size() || path[x.size()] == '/'))
      return true;
  }
  return false;
}

}  // namespace platform::fsevents
