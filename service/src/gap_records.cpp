/*
 * Stores gaps in two SQLite tables, a row per gap and a row per tree it lists, joined by the gap's
 * id. Writing a gap replaces its trees as a whole. A write that returns false may have done part
 * of its work, so the caller's transaction must not be committed then. Readers load the gaps after
 * a since-id, from which the check on folders tells whether history is whole for them.
 */
#include "gap_records.h"

#include <algorithm>

#include "journal_records.h"
#include "sqlite_statement.h"

namespace service {
namespace {

// SQLite integers are signed: without the clamp an id of 2^64 - 1 would be bound as -1 and compare
// below every real one.
std::int64_t as_row_id(std::uint64_t id) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(id, INT64_MAX));
}

}  // namespace

bool insert_gap(sqlite3 *db, const GapRecord &gap) {
  Statement insert(db, "INSERT OR REPLACE INTO gaps VALUES (?, ?, ?, ?)");
  insert.bind(1, as_row_id(gap.id))
      .bind(2, gap.from_time)
      .bind(3, gap.to_time)
      .bind(4, static_cast<std::int64_t>(gap.state));
  // The row exists by now, so close_gap sets the same state again; the call is for the trees.
  return insert.step() == SQLITE_DONE && close_gap(db, gap.id, gap.state, gap.trees);
}

bool close_gap(sqlite3 *db, std::uint64_t id, GapState state,
               const std::vector<std::string> &trees) {
  Statement update(db, "UPDATE gaps SET state = ? WHERE id = ?");
  update.bind(1, static_cast<std::int64_t>(state)).bind(2, as_row_id(id));
  // The trees listed earlier go first, so that one the scan was to cover but did not cannot stay
  // listed.
  Statement forget(db, "DELETE FROM gap_trees WHERE gap = ?");
  forget.bind(1, as_row_id(id));
  if (update.step() != SQLITE_DONE || forget.step() != SQLITE_DONE) return false;
  Statement insert(db, "INSERT OR IGNORE INTO gap_trees VALUES (?, ?)");
  for (const std::string &tree : trees) {
    insert.bind(1, as_row_id(id)).bind(2, tree);
    if (insert.step() != SQLITE_DONE) return false;
    // SQLite takes new bindings only on a statement that has been reset.
    insert.reset();
  }
  return true;
}

bool forget_gaps_through(sqlite3 *db, std::uint64_t id) {
  Statement trees(db, "DELETE FROM gap_trees WHERE gap <= ?");
  Statement gaps(db, "DELETE FROM gaps WHERE id <= ?");
  trees.bind(1, as_row_id(id));
  gaps.bind(1, as_row_id(id));
  // A kept gap stays at the id itself: after purging through 100, a reader since 99 meets it, one
  // since 100 does not. Its zero times cannot raise last_recorded_time.
  return trees.step() == SQLITE_DONE && gaps.step() == SQLITE_DONE &&
         insert_gap(db, {id, 0, 0, GapState::kept, {}});
}

bool read_gaps_after(sqlite3 *db, std::uint64_t since, std::vector<GapRecord> &gaps) {
  gaps.clear();
  Statement rows(db, "SELECT id, from_time, to_time, state FROM gaps WHERE id > ? ORDER BY id");
  Statement trees(db, "SELECT path FROM gap_trees WHERE gap = ?");
  rows.bind(1, as_row_id(since));
  int rc;
  while ((rc = rows.step()) == SQLITE_ROW) {
    GapRecord &gap = gaps.emplace_back();
    gap.id = static_cast<std::uint64_t>(rows.integer(0));
    gap.from_time = rows.integer(1);
    gap.to_time = rows.integer(2);
    gap.state = static_cast<GapState>(rows.integer(3));
    trees.bind(1, rows.integer(0));
    int found;
    while ((found = trees.step()) == SQLITE_ROW) gap.trees.emplace_back(trees.blob(0));
    trees.reset();
    if (found != SQLITE_DONE) return false;
  }
  return rc == SQLITE_DONE;
}

std::int64_t last_recorded_time(sqlite3 *db) {
  // Reconstructed changes carry the times the file system gave them, and
  // come after the live ones of their time: the newest live change counts.
  Statement live(db, "SELECT time FROM events WHERE (flags & ?) = 0 ORDER BY id DESC LIMIT 1");
  live.bind(1, static_cast<std::int64_t>(kReconstructedFlag));
  const std::int64_t change = live.step() == SQLITE_ROW ? live.integer(0) : 0;
  Statement gap(db, "SELECT max(to_time) FROM gaps");
  const std::int64_t resumed = gap.step() == SQLITE_ROW ? gap.integer(0) : 0;
  return std::max(change, resumed);
}

bool folder_within(std::string_view folder, std::string_view tree) {
  // The root needs its own case: in /srv the character after the prefix is "s", which the test
  // below refuses.
  if (tree == "/") return folder.starts_with('/');
  // The slash keeps siblings apart: /srv/data holds /srv/data/x but not /srv/database.
  return folder.starts_with(tree) && (folder.size() == tree.size() || folder[tree.size()] == '/');
}

// True when there are no gaps. Each gap is checked by itself, so a folder may be held by different
// trees in different gaps.
bool gaps_reconstructed_for(const std::vector<GapRecord> &gaps,
                            const std::vector<std::string> &folders) {
  for (const GapRecord &gap : gaps) {
    if (gap.state != GapState::reconstructed) return false;
    for (const std::string &folder : folders)
      if (std::none_of(gap.trees.begin(), gap.trees.end(),
                       [&](const std::string &tree) { return folder_within(folder, tree); }))
        return false;
  }
  return true;
}

bool read_kept_file_system(sqlite3 *db, const std::string &path, FileSystemIdentity &identity) {
  Statement row(db, "SELECT fsid, device, type FROM kept_file_systems WHERE path = ?");
  row.bind(1, path);
  if (row.step() != SQLITE_ROW) return false;
  identity.fsid.assign(row.blob(0));
  identity.device = row.integer(1);
  identity.type = row.integer(2);
  return true;
}

bool save_kept_file_system(sqlite3 *db, const std::string &path,
                           const FileSystemIdentity &identity) {
  Statement row(db, "INSERT OR REPLACE INTO kept_file_systems VALUES (?, ?, ?, ?)");
  row.bind(1, path).bind(2, identity.fsid).bind(3, identity.device).bind(4, identity.type);
  return row.step() == SQLITE_DONE;
}

}  // namespace service
