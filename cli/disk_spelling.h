// Paths as the disk spells them. Events name folders in Unicode normalization
// form C, and a user may type a name in either form, while a disk shared with
// the desktop platform often holds names in decomposed form: a script given
// the composed spelling could not open the folder.
#pragma once

#include <string>

namespace dirsentry_cli {

// `path` with each name that does not exist as given replaced by the entry
// of its folder that has the same composed form; names that match none are
// kept. An ASCII path, or one that exists as given, is returned at once.
std::string disk_spelling(const std::string &path);

}  // namespace dirsentry_cli
