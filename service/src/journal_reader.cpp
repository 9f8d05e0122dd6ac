#include "journal_reader.h"

#include <algorithm>
#include <optional>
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

// A chunk's columns; a row of them is read by read_change.
constexpr const char *kColumns = "e.id, e.time, e.folder, e.name, e.flags, f.path, f.identity";

void read_change(const Statement &rows, StoredChange &c) {
  c.id = static_cast<std::uint64_t>(rows.integer(0));
  c.time_ns = rows.integer(1);
  c.folder_id = rows.integer(2);
  c.name.assign(rows.blob(3));
  c.flags = static_cast<std::uint32_t>(rows.integer(4));
  c.folder.assign(rows.blob(5));
  c.identity.assign(rows.blob(6));
}

// The folders at or below the roots, or nothing when there are more than
// kFolderByFolder of them.
std::optional<std::vector<std::int64_t>> few_folders(sqlite3 *db,
                                                     const std::vector<std::string> &roots) {
  Statement s(db,
              "SELECT f.id FROM folders f WHERE " + path_condition(roots.size(), 2) + " LIMIT ?1");
  s.bind(1, kFolderByFolder + 1);
  bind_roots(s, roots, 2);
  std::vector<std::int64_t> folders;
  while (s.step() == SQLITE_ROW) folders.push_back(s.integer(0));
  if (folders.size() > kFolderByFolder) return std::nullopt;
  return folders;
}

// A walk along the ids, keeping the rows of folders at or below the roots
// (all of them when there are none): ?1 after, ?2 through, ?3 limit, then
// the roots. It costs the rows it passes, so it serves requests whose
// folders are many, or all.
std::string walk_sql(const std::vector<std::string> &roots, const char *columns, bool ordered) {
  std::string sql = std::string("SELECT ") + columns +
                    " FROM events e CROSS JOIN folders f ON f.id = e.folder "
                    "WHERE e.id > ?1 AND e.id <= ?2";
  if (!roots.empty()) sql += " AND (" + path_condition(roots.size(), 4) + ")";
  if (ordered) sql += " ORDER BY e.id LIMIT ?3";
  return sql;
}

bool walk_chunk(sqlite3 *db, const HistoryRange &range, const std::vector<std::string> &roots,
                std::size_t max_rows, std::vector<StoredChange> &out) {
  Statement rows(db, walk_sql(roots, kColumns, true));
  rows.bind(1, as_column(range.after))
      .bind(2, as_column(range.through))
      .bind(3, static_cast<std::int64_t>(max_rows));
  bind_roots(rows, roots, 4);
  int rc;
  while ((rc = rows.step()) == SQLITE_ROW) read_change(rows, out.emplace_back());
  return rc == SQLITE_DONE;
}

bool later_head(const HistoryCursor::Head &a, const HistoryCursor::Head &b) {
  return a.next_id > b.next_id;
}

// Each folder's first change after the cursor, in a heap.
bool find_heads(sqlite3 *db, HistoryCursor &cursor, const std::vector<std::int64_t> &folders) {
  Statement first(db,
                  "SELECT id FROM events WHERE folder = ?1 AND id > ?2 AND id <= ?3 "
                  "ORDER BY id LIMIT 1");
  for (std::int64_t folder : folders) {
    first.bind(1, folder)
        .bind(2, as_column(cursor.range.after))
        .bind(3, as_column(cursor.range.through));
    const int rc = first.step();
    if (rc == SQLITE_ROW)
      cursor.heads.push_back({static_cast<std::uint64_t>(first.integer(0)), folder});
    first.reset();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return false;
  }
  std::make_heap(cursor.heads.begin(), cursor.heads.end(), later_head);
  return true;
}

// Where the folders' changes lie close together, a walk along the ids passes
// few others' and costs less than a run per folder: a window of this many
// ids per row a chunk holds is walked first, from the first folder's next
// change.
constexpr std::size_t kWindowPerRow = 4;

// The changes of the roots' folders in that window, at most `max_rows`; when
// fewer, the cursor moves on to the window's end.
bool window_chunk(sqlite3 *db, HistoryCursor &cursor, const std::vector<std::string> &roots,
                  std::size_t max_rows, std::vector<StoredChange> &out) {
  if (cursor.heads.empty()) return true;
  const std::uint64_t from = std::max(cursor.heads.front().next_id, cursor.range.after + 1);
  Statement end(db,
                "SELECT max(id) FROM (SELECT id FROM events WHERE id >= ?1 AND id <= ?2 "
                "ORDER BY id LIMIT ?3)");
  end.bind(1, as_column(from))
      .bind(2, as_column(cursor.range.through))
      .bind(3, static_cast<std::int64_t>(max_rows * kWindowPerRow));
  if (end.step() != SQLITE_ROW) return false;
  if (end.is_null(0)) {
    cursor.heads.clear();  // nothing is left in the range
    return true;
  }
  const HistoryRange window{from - 1, static_cast<std::uint64_t>(end.integer(0)), {}};
  if (!walk_chunk(db, window, roots, max_rows, out)) return false;
  if (out.size() < max_rows) cursor.range.after = window.through;
  return true;
}

// The folders' changes merged in id order: the folder with the smallest next
// id gives its run of changes up to the next folder's, along its own index.
// A folder's next id may lie at or before where the cursor stands (a window
// passed it): its run then only finds where it goes on.
bool merge_chunk(sqlite3 *db, HistoryCursor &cursor, std::size_t max_rows,
                 std::vector<StoredChange> &out) {
  std::vector<HistoryCursor::Head> &heads = cursor.heads;
  Statement run(db, std::string("SELECT ") + kColumns +
                        " FROM events e CROSS JOIN folders f ON f.id = e.folder "
                        "WHERE e.folder = ?1 AND e.id >= ?2 AND e.id <= ?3 "
                        "ORDER BY e.id LIMIT ?4");
  while (out.size() < max_rows && !heads.empty()) {
    std::pop_heap(heads.begin(), heads.end(), later_head);
    HistoryCursor::Head head = heads.back();
    heads.pop_back();
    const std::uint64_t until = heads.empty() ? cursor.range.through : heads.front().next_id;
    // One more than the chunk takes, to learn where the folder goes on.
    run.bind(1, head.folder)
        .bind(2, as_column(std::max(head.next_id, cursor.range.after + 1)))
        .bind(3, as_column(cursor.range.through))
        .bind(4, static_cast<std::int64_t>(max_rows - out.size() + 1));
    bool more = false;
    int rc;
    while ((rc = run.step()) == SQLITE_ROW) {
      const auto id = static_cast<std::uint64_t>(run.integer(0));
      if (id > until || out.size() == max_rows) {
        head.next_id = id;
        more = true;
        break;
      }
      read_change(run, out.emplace_back());
    }
    run.reset();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return false;
    if (more) {
      heads.push_back(head);
      std::push_heap(heads.begin(), heads.end(), later_head);
    }
  }
  return true;
}

}  // namespace

std::unique_ptr<JournalReader> JournalReader::open(const std::string &dir, std::string &error) {
  Database db = open_journal_for_reading(dir, error);
  if (!db) return nullptr;
  return std::unique_ptr<JournalReader>(new JournalReader(std::move(db)));
}

bool JournalReader::state(JournalState &state) { return read_journal_state(db_.get(), state); }

bool JournalReader::chunk(HistoryCursor &cursor, std::size_t max_rows, JournalState &state,
                          std::vector<StoredChange> &out) {
  using Plan = HistoryCursor::Plan;
  out.clear();
  Snapshot snapshot(db_.get());
  if (!snapshot.ok() || !read_journal_state(db_.get(), state)) return false;
  const std::vector<std::string> roots = folder_roots(cursor.range.roots);
  if (cursor.plan == Plan::unchosen) {
    if (roots.empty()) {
      cursor.plan = Plan::every_folder;
    } else if (auto folders = few_folders(db_.get(), roots)) {
      // The folders' rows at the end of the range (not yet known before the
      // first chunk) are read past later; none beyond it ever start a run.
      if (!find_heads(db_.get(), cursor, *folders)) return false;
      cursor.plan = Plan::folder_by_folder;
    } else {
      cursor.plan = Plan::along_ids;
    }
  }
  if (cursor.plan != Plan::folder_by_folder) {
    const bool read = walk_chunk(db_.get(), cursor.range, roots, max_rows, out);
    if (!out.empty()) cursor.range.after = out.back().id;
    return read;
  }
  if (!window_chunk(db_.get(), cursor, roots, max_rows, out)) return false;
  if (!out.empty()) cursor.range.after = std::max(cursor.range.after, out.back().id);
  if (!merge_chunk(db_.get(), cursor, max_rows, out)) return false;
  if (!out.empty()) cursor.range.after = std::max(cursor.range.after, out.back().id);
  return true;
}

bool JournalReader::gaps_after(std::uint64_t since, std::vector<GapRecord> &gaps) {
  Snapshot snapshot(db_.get());
  return snapshot.ok() && read_gaps_after(db_.get(), since, gaps);
}

std::optional<std::uint64_t> JournalReader::count(const HistoryRange &range) {
  Snapshot snapshot(db_.get());
  if (!snapshot.ok()) return std::nullopt;
  const std::vector<std::string> roots = folder_roots(range.roots);
  std::string sql;
  if (roots.empty())
    sql = "SELECT count(*) FROM events e WHERE e.id > ?1 AND e.id <= ?2";
  else if (few_folders(db_.get(), roots))
    // Along each folder's index, in no order.
    sql =
        "SELECT count(*) FROM folders f CROSS JOIN events e ON e.folder = f.id "
        "WHERE e.id > ?1 AND e.id <= ?2 AND (" +
        path_condition(roots.size(), 4) + ")";
  else
    sql = walk_sql(roots, "count(*)", false);
  Statement s(db_.get(), sql);
  s.bind(1, as_column(range.after)).bind(2, as_column(range.through));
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
