// Opening the journal's database: file, pragmas, tables and its state row.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>

#include "journal_records.h"

namespace service {

struct SqliteClose {
  void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, SqliteClose>;

constexpr const char *kJournalFile = "journal.db";

// The writer's connection: makes the folder (root only) and the database
// when missing. A file that is not a journal of ours, or is damaged, is moved
// aside as journal.db.broken-TIME and a new one (a new uuid) begun. Null with
// `error` set when none can be opened.
Database open_journal_for_writing(const std::string &dir, std::string &error);

// A reader's connection; null with `error` set when there is no journal.
Database open_journal_for_reading(const std::string &dir, std::string &error);

// The state row, read inside whatever transaction is open.
bool read_journal_state(sqlite3 *db, JournalState &state);

}  // namespace service
