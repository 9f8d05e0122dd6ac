// The subfolders of a folder, read with the entry types the file system
// gives, so that no entry needs a stat of its own; symbolic links are not
// subfolders.
#pragma once

#include <string>
#include <vector>

namespace dirsentry_cli {

// Names of the subfolders of `path`; false with errno set when the folder
// cannot be read.
bool list_subfolders(const std::string &path, std::vector<std::string> &names);

}  // namespace dirsentry_cli
