// Opening the journal's database: file, pragmas, tables and its state row.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "journal_records.h"

namespace service {

struct SqliteClose {
  void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, SqliteClose>;

constexpr const char *kJournalFile = "journal.db";

// The journal's folder: made 0700 when missing, and refused (false with
// `error` saying why) when it is not a folder, someone else owns it, or
// others may write to it.
bool check_journal_folder(const std::string &dir, std::string &error);

enum class OpenFault {
  none,
  full,   // no room on the disk: worth trying again once there is
  other,  // anything else
};

// The writer's connection: makes the folder (0700, the service's own) and
// the database when missing, and refuses a folder that someone else owns or
// may write. A journal of an earlier version is brought up to this one. A
// file that is not a journal of ours, or is damaged, is moved aside as
// journal.db.broken-TIME and a new one (a new uuid) begun. What is worth a
// log line (a file moved aside, a log replayed or dropped) is added to
// `notes`. Null with `fault` and `error` set when none can be opened.
Database open_journal_for_writing(const std::string &dir, std::vector<std::string> &notes,
                                  OpenFault &fault, std::string &error);

// A reader's connection; null with `error` set when there is no journal.
Database open_journal_for_reading(const std::string &dir, std::string &error);

// The state row, read inside whatever transaction is open.
bool read_journal_state(sqlite3 *db, JournalState &state);

}  // namespace service
