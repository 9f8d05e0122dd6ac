#include "journal_migrations.h"

#include <iterator>

#include "sqlite_statement.h"

namespace service {
namespace {

struct Migration {
  std::int64_t version;
  const char *sql;
};

// Version 2: gaps, and how each was closed (gap_records.h). Every gap there
// was before is one that nothing reconstructed.
constexpr const char *kGaps = R"sql(
CREATE TABLE gaps(
  id INTEGER PRIMARY KEY,
  from_time INTEGER NOT NULL,
  to_time INTEGER NOT NULL,
  state INTEGER NOT NULL);
CREATE TABLE gap_trees(
  gap INTEGER NOT NULL,
  path BLOB NOT NULL,
  PRIMARY KEY (gap, path)) WITHOUT ROWID;
CREATE TABLE kept_file_systems(
  path BLOB PRIMARY KEY,
  fsid BLOB NOT NULL,
  device INTEGER NOT NULL,
  type INTEGER NOT NULL);
INSERT INTO gaps SELECT complete_since, 0, 0, 3 FROM state;
)sql";

// Version 3: a folder is a path and an identity (its handle key): a new
// folder made at the path of an old one is another row, so that what
// happened in the old one is never taken for the new one's. Folders kept
// before have no identity known ('').
constexpr const char *kFolderIdentity = R"sql(
CREATE TABLE folders_by_identity(
  id INTEGER PRIMARY KEY,
  path BLOB NOT NULL,
  identity BLOB NOT NULL,
  last_id INTEGER NOT NULL,
  UNIQUE(path, identity));
INSERT INTO folders_by_identity SELECT id, path, X'', last_id FROM folders;
DROP TABLE folders;
ALTER TABLE folders_by_identity RENAME TO folders;
CREATE INDEX events_by_folder ON events(folder, id);
)sql";

constexpr Migration kMigrations[] = {
    {2, kGaps},
    {3, kFolderIdentity},
};

}  // namespace

std::int64_t current_journal_version() { return std::prev(std::end(kMigrations))->version; }

bool migrate_journal(sqlite3 *db, std::int64_t version, std::string &error) {
  for (const Migration &step : kMigrations) {
    if (step.version <= version) continue;
    const std::string update = "UPDATE state SET version = " + std::to_string(step.version) + ";";
    if (execute(db, "BEGIN IMMEDIATE") != SQLITE_OK || execute(db, step.sql) != SQLITE_OK ||
        execute(db, update.c_str()) != SQLITE_OK || execute(db, "COMMIT") != SQLITE_OK) {
      error = "cannot bring the journal to version " + std::to_string(step.version) + ": " +
              sqlite3_errmsg(db);
      execute(db, "ROLLBACK");
      return false;
    }
  }
  return true;
}

}  // namespace service
