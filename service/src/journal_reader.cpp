#include "journal_reader.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>

#include "sqlite_statement.h"

namespace service {
namespace {

// Ends the read transaction however the reading ends.
class Snapshot {
 public:
  explicit Snapshot(sqlite3 *db) : db_(db), ok_(execute(db, "BEGIN") == SQLITE_OK) {}
  ~Snapshot() {
    if (ok_) execute(db_, "COMMIT");
  }
  bool ok() const { return ok_; }

 private:
  sqlite3 *db_;
  bool ok_;
};

}  // namespace

std::unique_ptr<JournalReader> JournalReader::open(const std::string &dir, std::string &error) {
  Database db = open_journal_for_reading(dir, error);
  if (!db) return nullptr;
  return std::unique_ptr<JournalReader>(new JournalReader(std::move(db)));
}

bool JournalReader::state(JournalState &state) { return read_journal_state(db_.get(), state); }

bool JournalReader::history(std::uint64_t since, JournalState &state,
                            const std::function<bool(std::uint64_t)> &size,
                            const std::function<bool(const RecordedChange &)> &row) {
  Snapshot snapshot(db_.get());
  if (!snapshot.ok() || !read_journal_state(db_.get(), state) ||
      !read_gaps_after(db_.get(), since, gaps_))
    return false;
  const auto after = static_cast<std::int64_t>(std::min<std::uint64_t>(since, INT64_MAX));
  Statement count(db_.get(), "SELECT count(*) FROM events WHERE id > ?");
  count.bind(1, after);
  if (count.step() != SQLITE_ROW) return false;
  if (!size(static_cast<std::uint64_t>(count.integer(0)))) return true;
  // Each folder's path is looked up once, not joined to every change: a
  // history has many changes per folder.
  Statement rows(db_.get(),
                 "SELECT id, time, folder, name, flags FROM events WHERE id > ? ORDER BY id");
  Statement folder(db_.get(), "SELECT path FROM folders WHERE id = ?");
  std::unordered_map<std::int64_t, std::optional<std::string>> paths;
  rows.bind(1, after);
  int rc;
  while ((rc = rows.step()) == SQLITE_ROW) {
    RecordedChange c;
    c.folder_id = rows.integer(2);
    auto [path, fresh] = paths.try_emplace(c.folder_id);
    if (fresh) {
      folder.bind(1, c.folder_id);
      const int found = folder.step();
      if (found == SQLITE_ROW)
        path->second.emplace(folder.blob(0));
      else if (found != SQLITE_DONE)
        return false;
      folder.reset();
    }
    if (!path->second) continue;  // a change without its folder is not told
    c.id = static_cast<std::uint64_t>(rows.integer(0));
    c.time_ns = rows.integer(1);
    c.folder = *path->second;
    c.name = rows.blob(3);
    c.flags = static_cast<std::uint32_t>(rows.integer(4));
    if (!row(c)) return true;
  }
  return rc == SQLITE_DONE;
}

std::uint64_t JournalReader::last_id_before(std::int64_t time_ns) {
  Snapshot snapshot(db_.get());
  JournalState state;
  if (!snapshot.ok() || !read_journal_state(db_.get(), state)) return 0;
  // An id is never below the clock reading of its change, so the changes
  // before the time are among the ids below it.
  Statement last(db_.get(),
                 "SELECT id FROM events WHERE id < ?1 AND time < ?1 "
                 "ORDER BY id DESC LIMIT 1");
  last.bind(1, time_ns);
  std::uint64_t id = last.step() == SQLITE_ROW ? static_cast<std::uint64_t>(last.integer(0)) : 0;
  if (state.complete_since < static_cast<std::uint64_t>(std::max<std::int64_t>(time_ns, 0)))
    id = std::max(id, state.complete_since);
  return id;
}

}  // namespace service
