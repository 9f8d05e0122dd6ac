// The journal's writer: changes appended in batches, a transaction each,
// the oldest pruned first once the database outgrows its bound.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gap_records.h"
#include "journal_records.h"
#include "journal_schema.h"
#include "sqlite_statement.h"

namespace service {

constexpr std::uint64_t kDefaultJournalBytes = 256ull << 20;

enum class AppendResult {
  recorded,
  full,    // no room on the disk: nothing of the batch was written
  failed,  // another fault: nothing of the batch was written
};

class JournalStore {
 public:
  // Null with `fault` and `error` set when the journal in `dir` cannot be
  // opened or made; `notes` as for open_journal_for_writing.
  static std::unique_ptr<JournalStore> open(const std::string &dir, std::uint64_t max_bytes,
                                            std::vector<std::string> &notes, OpenFault &fault,
                                            std::string &error);
  // The same, for a caller with nothing to log.
  static std::unique_ptr<JournalStore> open(const std::string &dir, std::uint64_t max_bytes,
                                            std::string &error);

  // Gives each change the next id and records them all, or none. Ids are
  // handed out by `state()` only once their transaction is on disk.
  AppendResult append(const std::vector<Change> &batch);
  // A spell in which changes went unrecorded ends now: takes an id, and
  // history from an earlier since-id on is no longer whole (unless a
  // catch-up scan, when `state` says one runs, reconstructs it).
  // `trees`: those a scan is to reconstruct it for.
  AppendResult mark_gap(GapState state = GapState::kept, std::vector<std::string> trees = {});
  // A gap's catch-up scan is over: reconstructed for `trees`, or kept.
  AppendResult close_gap(std::uint64_t id, GapState state, const std::vector<std::string> &trees);
  // Up to when changes were recorded as they happened.
  std::int64_t last_recorded_time() { return service::last_recorded_time(db_.get()); }
  // The writer's connection, for the records of kept file systems.
  sqlite3 *database() { return db_.get(); }
  // Forgets every change up to `id`.
  AppendResult purge_through(std::uint64_t id);

  const JournalState &state() const { return state_; }
  std::string last_error() const { return sqlite3_errmsg(db_.get()); }
  // Pages in use, for the bound.
  std::uint64_t used_bytes();

 private:
  explicit JournalStore(Database db, std::uint64_t max_bytes);
  bool begin();
  AppendResult finish(bool ok, const JournalState &next);
  AppendResult forget_through(std::uint64_t id, JournalState &next);
  void prune_if_over();
  std::int64_t folder_id(const Change &change, std::uint64_t id);

  Database db_;
  const std::uint64_t max_bytes_;
  JournalState state_;
  Statement upsert_folder_, insert_event_, save_state_, delete_events_, delete_folders_,
      nth_oldest_;
};

}  // namespace service
