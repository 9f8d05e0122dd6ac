// Folder paths in the form events arrive in: Unicode normalization form C.
#pragma once

#include <string>

namespace dirsentry_cli {

// The NFC form of a UTF-8 path; the path itself when the platform cannot
// convert it.
std::string composed_form(const std::string &utf8);

}  // namespace dirsentry_cli
