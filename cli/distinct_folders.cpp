#include "distinct_folders.h"

#include <sys/stat.h>

#include <set>
#include <utility>

namespace dirsentry_cli {

std::vector<std::string> distinct_folders(const std::vector<std::string> &operands) {
  std::set<std::pair<dev_t, ino_t>> seen;
  std::vector<std::string> kept;
  for (const std::string &operand : operands) {
    struct stat st {};
    if (stat(operand.c_str(), &st) == 0 && !seen.insert({st.st_dev, st.st_ino}).second) continue;
    kept.push_back(operand);
  }
  return kept;
}

}  // namespace dirsentry_cli
