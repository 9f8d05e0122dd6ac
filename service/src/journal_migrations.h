// The journal's tables as they grew: each step brings a journal of the
// version before it to its own, so an older journal is carried forward with
// its history instead of being moved aside.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace service {

// The version a journal has once every step has run.
std::int64_t current_journal_version();

// Runs the steps after `version`, each in a transaction of its own with the
// state row's version. False with `error` set when one fails (the journal
// then stays at the last version reached).
bool migrate_journal(sqlite3 *db, std::int64_t version, std::string &error);

}  // namespace service
