/*
 * Keeps the journal database: each batch, gap or purge is one transaction between begin() and
 * finish(). A call advances a copy of state_ and passes it to finish(), which saves it with the
 * rows and replaces state_ only after the commit, so ids in memory never run ahead of the
 * database. A recorded append then measures the pages in use and, over the bound, deletes the
 * oldest changes in a second transaction. No lock is taken here, so one thread at a time may use a
 * store.
 */
#include "journal_store.h"

#include <algorithm>
#include <unordered_map>

#include "event_ids.h"

namespace service {
namespace {

// Pruning goes this far below the bound, so that it runs now and then rather
// than on every batch.
constexpr std::uint64_t kPruneSlackPercent = 10;

// The low byte of an extended code is its primary code: SQLITE_IOERR_WRITE, 778, gives
// SQLITE_IOERR, 10.
int primary_code(sqlite3 *db) { return sqlite3_extended_errcode(db) & 0xff; }

}  // namespace

std::unique_ptr<JournalStore> JournalStore::open(const std::string &dir, std::uint64_t max_bytes,
                                                 std::string &error) {
  std::vector<std::string> notes;
  OpenFault fault;
  return open(dir, max_bytes, notes, fault, error);
}

std::unique_ptr<JournalStore> JournalStore::open(const std::string &dir, std::uint64_t max_bytes,
                                                 std::vector<std::string> &notes, OpenFault &fault,
                                                 std::string &error) {
  Database db = open_journal_for_writing(dir, notes, fault, error);
  if (!db) return nullptr;
  std::unique_ptr<JournalStore> store(new JournalStore(std::move(db), max_bytes));
  // The constructor cannot report a statement that failed to prepare, so each is checked here; the
  // message is taken while the store still holds its connection.
  if (!read_journal_state(store->db_.get(), store->state_) || !store->upsert_folder_.ok() ||
      !store->insert_event_.ok() || !store->save_state_.ok() || !store->delete_events_.ok() ||
      !store->delete_folders_.ok() || !store->nth_oldest_.ok()) {
    error = dir + ": " + store->last_error();
    return nullptr;
  }
  return store;
}

JournalStore::JournalStore(Database db, std::uint64_t max_bytes)
    : db_(std::move(db)),
      max_bytes_(max_bytes),
      upsert_folder_(db_.get(),
                     "INSERT INTO folders(path, identity, last_id) VALUES (?1, ?2, ?3) "
                     "ON CONFLICT(path, identity) "
                     "DO UPDATE SET last_id = excluded.last_id RETURNING id"),
      insert_event_(db_.get(), "INSERT INTO events VALUES (?, ?, ?, ?, ?)"),
      save_state_(db_.get(), "UPDATE state SET latest = ?, complete_since = ? WHERE one = 1"),
      delete_events_(db_.get(), "DELETE FROM events WHERE id <= ?"),
      delete_folders_(db_.get(), "DELETE FROM folders WHERE last_id <= ?"),
      nth_oldest_(db_.get(), "SELECT id FROM events ORDER BY id LIMIT 1 OFFSET ?") {}

// IMMEDIATE takes the write lock at once, so another writer in the way shows here, before anything
// is changed.
bool JournalStore::begin() { return execute(db_.get(), "BEGIN IMMEDIATE") == SQLITE_OK; }

// Ends the transaction begin() opened, either way: next is saved and committed, or everything is
// rolled back and state_ stays as it was.
AppendResult JournalStore::finish(bool ok, const JournalState &next) {
  if (ok) {
    save_state_.bind(1, static_cast<std::int64_t>(next.latest_id))
        .bind(2, static_cast<std::int64_t>(next.complete_since));
    ok = save_state_.step() == SQLITE_DONE;
    save_state_.reset();
  }
  if (ok && execute(db_.get(), "COMMIT") == SQLITE_OK) {
    state_ = next;
    return AppendResult::recorded;
  }
  // Read before ROLLBACK, which would replace it with its own result.
  const int code = primary_code(db_.get());
  execute(db_.get(), "ROLLBACK");
  return code == SQLITE_FULL ? AppendResult::full : AppendResult::failed;
}

// Adds the row for a path and identity or updates its last_id; RETURNING gives its id in both
// cases, and 0 means failure.
std::int64_t JournalStore::folder_id(const Change &change, std::uint64_t id) {
  upsert_folder_.bind(1, std::string_view(change.folder))
      .bind(2, std::string_view(change.identity))
      .bind(3, static_cast<std::int64_t>(id));
  std::int64_t folder = upsert_folder_.step() == SQLITE_ROW ? upsert_folder_.integer(0) : 0;
  // RETURNING hands its row out first; the write is done once stepped past it.
  if (folder != 0 && upsert_folder_.step() != SQLITE_DONE) folder = 0;
  upsert_folder_.reset();
  return folder;
}

AppendResult JournalStore::append(const std::vector<Change> &batch) {
  if (batch.empty()) return AppendResult::recorded;
  if (!begin())
    return primary_code(db_.get()) == SQLITE_FULL ? AppendResult::full : AppendResult::failed;
  JournalState next = state_;
  const std::int64_t now = realtime_ns();
  // A folder's row is written once a batch, with the batch's last id for it
  // (what pruning goes by), however many of its changes the batch holds.
  std::vector<std::uint64_t> ids(batch.size());
  std::uint64_t id = next.latest_id;
  for (std::uint64_t &each : ids) each = id = next_event_id(id);
  // A folder's row is written once a batch, with the batch's last id (what
  // pruning goes by), however many of its changes the batch holds.
  // Keyed by path, a NUL (no path holds one), then identity.
  std::unordered_map<std::string, std::int64_t> folders;
  bool ok = true;
  for (std::size_t i = 0; ok && i < batch.size(); ++i) {
    const Change &c = batch[i];
    std::string key = c.folder;
    key.push_back('\0');
    key += c.identity;
    auto [it, fresh] = folders.try_emplace(std::move(key), 0);
    // By now id is the batch's last: changes in folders A, B, A write two rows, both with last_id
    // ids[2]. B's row may outlast its events, but is not deleted while an event past the pruned id
    // needs it.
    if (fresh) it->second = folder_id(c, id);
    ok = it->second != 0;
    if (!ok) break;
    // A change without a time (0) gets the batch's, and one dated in the future is cut back to it.
    insert_event_.bind(1, static_cast<std::int64_t>(ids[i]))
        .bind(2, c.time_ns != 0 ? std::min(c.time_ns, now) : now)
        .bind(3, it->second)
        .bind(4, c.name)
        .bind(5, static_cast<std::int64_t>(c.flags));
    ok = insert_event_.step() == SQLITE_DONE;
    insert_event_.reset();
  }
  next.latest_id = id;
  const AppendResult result = finish(ok, next);
  if (result == AppendResult::recorded) prune_if_over();
  return result;
}

// The gap takes an id of its own and complete_since moves up to it, so history from before the gap
// no longer counts as whole.
AppendResult JournalStore::mark_gap(GapState state, std::vector<std::string> trees) {
  if (!begin())
    return primary_code(db_.get()) == SQLITE_FULL ? AppendResult::full : AppendResult::failed;
  JournalState next = state_;
  next.latest_id = next_event_id(state_.latest_id);
  next.complete_since = next.latest_id;
  const GapRecord gap{next.latest_id, service::last_recorded_time(db_.get()), realtime_ns(), state,
                      std::move(trees)};
  return finish(insert_gap(db_.get(), gap), next);
}

AppendResult JournalStore::close_gap(std::uint64_t id, GapState state,
                                     const std::vector<std::string> &trees) {
  if (!begin())
    return primary_code(db_.get()) == SQLITE_FULL ? AppendResult::full : AppendResult::failed;
  // No id is taken: state_ is saved unchanged, and complete_since stays where it was even for
  // reconstructed trees.
  return finish(service::close_gap(db_.get(), id, state, trees), state_);
}

// Needs an open transaction and leaves ending it to the caller. With latest_id 500 and
// complete_since 300, an id of 900 is cut to 500 and complete_since becomes 500; an id of 200
// leaves it at 300.
AppendResult JournalStore::forget_through(std::uint64_t id, JournalState &next) {
  id = std::min(id, next.latest_id);
  delete_events_.bind(1, static_cast<std::int64_t>(id));
  bool ok = delete_events_.step() == SQLITE_DONE;
  delete_events_.reset();
  delete_folders_.bind(1, static_cast<std::int64_t>(id));
  ok = ok && delete_folders_.step() == SQLITE_DONE;
  delete_folders_.reset();
  next.complete_since = std::max(next.complete_since, id);
  ok = ok && forget_gaps_through(db_.get(), id);
  return ok ? AppendResult::recorded : AppendResult::failed;
}

AppendResult JournalStore::purge_through(std::uint64_t id) {
  if (!begin()) return AppendResult::failed;
  JournalState next = state_;
  const bool ok = forget_through(id, next) == AppendResult::recorded;
  const AppendResult result = finish(ok, next);
  if (result == AppendResult::recorded) execute(db_.get(), "PRAGMA incremental_vacuum");
  return result;
}

// Free pages are left out, so pruning lowers the figure even when the file keeps its size: 1000
// pages, 100 of them free, at 4096 bytes are 3686400. A failed query gives 0, which prunes
// nothing.
std::uint64_t JournalStore::used_bytes() {
  Statement pages(db_.get(),
                  "SELECT (SELECT page_count FROM pragma_page_count()) - "
                  "(SELECT freelist_count FROM pragma_freelist_count()), "
                  "(SELECT page_size FROM pragma_page_size())");
  if (pages.step() != SQLITE_ROW) return 0;
  return static_cast<std::uint64_t>(pages.integer(0)) *
         static_cast<std::uint64_t>(pages.integer(1));
}

void JournalStore::prune_if_over() {
  const std::uint64_t used = used_bytes();
  if (used <= max_bytes_) return;
  Statement count(db_.get(), "SELECT count(*) FROM events");
  if (count.step() != SQLITE_ROW || count.integer(0) == 0) return;
  // Rows are about the same size: drop the share of them that brings the
  // database under the bound, with some slack.
  const std::uint64_t target = max_bytes_ - max_bytes_ * kPruneSlackPercent / 100;
  const auto rows = static_cast<std::uint64_t>(count.integer(0));
  // With a bound of 1000 the target is 900; 1200 bytes used by 600 rows drop 600 * 300 / 1200 + 1
  // = 151. Here used is above the bound, so the subtraction cannot wrap.
  const std::uint64_t drop =
      std::min(rows, std::max<std::uint64_t>(1, rows * (used - target) / used + 1));
  // OFFSET counts from 0: to drop 151 rows, the id at offset 150 is read.
  nth_oldest_.bind(1, static_cast<std::int64_t>(drop - 1));
  const bool found = nth_oldest_.step() == SQLITE_ROW;
  const auto through = found ? static_cast<std::uint64_t>(nth_oldest_.integer(0)) : 0;
  nth_oldest_.reset();
  if (!found || !begin()) return;
  JournalState next = state_;
  const bool ok = forget_through(through, next) == AppendResult::recorded;
  if (finish(ok, next) == AppendResult::recorded) execute(db_.get(), "PRAGMA incremental_vacuum");
}

}  // namespace service
