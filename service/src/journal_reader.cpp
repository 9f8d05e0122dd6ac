#include "journal_reader.h"

#include <algorithm>
#include <string>

#include "event_ids.h"
#include "sqlite_statement.h"

namespace service {
namespace {

// Up to this many folders matching a request, its changes are found folder
// by folder (an index on each folder's changes); beyond, by one walk along
// the ids that leaves out the other folders' rows.
constexpr int kFolderByFolder = 2000;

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

std::int64_t as_column(std::uint64_t id) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(id, INT64_MAX));
}

// The roots as the folders table holds them, none when every folder is
// asked for.
std::vector<std::string> folder_roots(const std::vector<std::string> &roots) {
  std::vector<std::string> out;
  for (std::string root : roots) {
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (root == "/") return {};
    out.push_back(std::move(root));
  }
  return out;
}

// "f.path = ? OR f.path >= ?/ AND f.path < ?0" per root: the folder itself,
// then everything whose path goes on with a "/" ('0' follows '/').
std::string path_condition(std::size_t roots, int first_parameter) {
  std::string sql;
  for (std::size_t i = 0; i < roots; ++i) {
    const int p = first_parameter + static_cast<int>(i) * 3;
    if (i) sql += " OR ";
    sql += "f.path = ?" + std::to_string(p) + " OR (f.path >= ?" + std::to_string(p + 1) +
           " AND f.path < ?" + std::to_string(p + 2) + ")";
  }
  return sql;
}

void bind_roots(Statement &s, const std::vector<std::string> &roots, int first_parameter) {
  for (std::size_t i = 0; i < roots.size(); ++i) {
    const int p = first_parameter + static_cast<int>(i) * 3;
    s.bind(p, std::string_view(roots[i]))
        .bind(p + 1, std::string_view(roots[i] + "/"))
        .bind(p + 2, std::string_view(roots[i] + "0"));
  }
}

// Whether the roots match few enough folders to go folder by folder.
bool few_folders(sqlite3 *db, const std::vector<std::string> &roots) {
  Statement s(db, "SELECT count(*) FROM (SELECT 1 FROM folders f WHERE " +
                      path_condition(roots.size(), 2) + " LIMIT ?1)");
  s.bind(1, kFolderByFolder + 1);
  bind_roots(s, roots, 2);
  return s.step() == SQLITE_ROW && s.integer(0) <= kFolderByFolder;
}

// ?1 after, ?2 through, ?3 limit, then the roots.
std::string history_sql(sqlite3 *db, const std::vector<std::string> &roots, const char *columns) {
  const std::string select = std::string("SELECT ") + columns;
  if (roots.empty())
    return select +
           " FROM events e CROSS JOIN folders f ON f.id = e.folder "
           "WHERE e.id > ?1 AND e.id <= ?2 ORDER BY e.id LIMIT ?3";
  const std::string where = " AND (" + path_condition(roots.size(), 4) + ")";
  if (few_folders(db, roots))
    return select +
           " FROM folders f CROSS JOIN events e ON e.folder = f.id "
           "WHERE e.id > ?1 AND e.id <= ?2" +
           where + " ORDER BY e.id LIMIT ?3";
  return select +
         " FROM events e CROSS JOIN folders f ON f.id = e.folder "
         "WHERE e.id > ?1 AND e.id <= ?2" +
         where + " ORDER BY e.id LIMIT ?3";
}

Statement history_statement(sqlite3 *db, const HistoryRange &range,
                            const std::vector<std::string> &roots, const char *columns,
                            std::int64_t limit) {
  Statement s(db, history_sql(db, roots, columns));
  s.bind(1, as_column(range.after)).bind(2, as_column(range.through)).bind(3, limit);
  bind_roots(s, roots, 4);
  return s;
}

}  // namespace

std::unique_ptr<JournalReader> JournalReader::open(const std::string &dir, std::string &error) {
  Database db = open_journal_for_reading(dir, error);
  if (!db) return nullptr;
  return std::unique_ptr<JournalReader>(new JournalReader(std::move(db)));
}

bool JournalReader::state(JournalState &state) { return read_journal_state(db_.get(), state); }

bool JournalReader::chunk(const HistoryRange &range, std::size_t max_rows, JournalState &state,
                          std::vector<StoredChange> &out) {
  out.clear();
  Snapshot snapshot(db_.get());
  if (!snapshot.ok() || !read_journal_state(db_.get(), state)) return false;
  const std::vector<std::string> roots = folder_roots(range.roots);
  Statement rows = history_statement(db_.get(), range, roots,
                                     "e.id, e.time, e.folder, e.name, e.flags, f.path, f.identity",
                                     static_cast<std::int64_t>(max_rows));
  int rc;
  while ((rc = rows.step()) == SQLITE_ROW) {
    StoredChange &c = out.emplace_back();
    c.id = static_cast<std::uint64_t>(rows.integer(0));
    c.time_ns = rows.integer(1);
    c.folder_id = rows.integer(2);
    c.name.assign(rows.blob(3));
    c.flags = static_cast<std::uint32_t>(rows.integer(4));
    c.folder.assign(rows.blob(5));
    c.identity.assign(rows.blob(6));
  }
  return rc == SQLITE_DONE;
}

bool JournalReader::gaps_after(std::uint64_t since, std::vector<GapRecord> &gaps) {
  Snapshot snapshot(db_.get());
  return snapshot.ok() && read_gaps_after(db_.get(), since, gaps);
}

std::optional<std::uint64_t> JournalReader::count(const HistoryRange &range) {
  Snapshot snapshot(db_.get());
  if (!snapshot.ok()) return std::nullopt;
  const std::vector<std::string> roots = folder_roots(range.roots);
  Statement s(db_.get(), "SELECT count(*) FROM (" + history_sql(db_.get(), roots, "1").append(")"));
  s.bind(1, as_column(range.after)).bind(2, as_column(range.through)).bind(3, INT64_MAX);
  bind_roots(s, roots, 4);
  if (s.step() != SQLITE_ROW) return std::nullopt;
  return static_cast<std::uint64_t>(s.integer(0));
}

std::uint64_t JournalReader::last_id_before(std::int64_t time_ns) {
  Snapshot snapshot(db_.get());
  JournalState state;
  if (!snapshot.ok() || !read_journal_state(db_.get(), state)) return 0;
  // An id is never below the clock reading of its change, so the changes
  // before the time are among the ids below it.
  const std::uint64_t at = event_id_at(time_ns);
  Statement last(db_.get(),
                 "SELECT id FROM events WHERE id < ?1 AND time < ?2 "
                 "ORDER BY id DESC LIMIT 1");
  last.bind(1, static_cast<std::int64_t>(at)).bind(2, time_ns);
  std::uint64_t id = last.step() == SQLITE_ROW ? static_cast<std::uint64_t>(last.integer(0)) : 0;
  if (state.complete_since < at) id = std::max(id, state.complete_since);
  return id;
}

}  // namespace service
