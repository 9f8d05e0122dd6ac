// One service per journal: a lock on a file in the journal's folder, held
// for as long as the process lives (the kernel lets go of it however the
// process ends, kill -9 included).
#pragma once

#include <string>

namespace service {

// Checks the journal's folder (check_journal_folder) and takes its lock;
// false with `error` set when either fails or another process holds it.
bool lock_journal_folder(const std::string &dir, std::string &error);

}  // namespace service
