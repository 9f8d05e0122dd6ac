// Reading the journal: a connection of its own per reader, so that readers
// see committed changes only and never hold up the writer (WAL). A history
// is read in chunks, each from a snapshot that ends before the chunk is
// handed on, so that no reader keeps the writer's log from being
// checkpointed for longer than one chunk takes to read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gap_records.h"
#include "journal_records.h"
#include "journal_schema.h"

namespace service {

// A change as a chunk holds it, with its folder's path and identity.
struct StoredChange {
  std::uint64_t id = 0;
  std::int64_t time_ns = 0;
  std::int64_t folder_id = 0;  // one number per (path, identity)
  std::uint32_t flags = 0;
  std::string folder, identity, name;
};

// Which part of a history: ids after `after` up to `through`, in folders at
// or below `roots` (absolute paths; "/" or none for every folder).
struct HistoryRange {
  std::uint64_t after = 0;
  std::uint64_t through = UINT64_MAX;
  std::vector<std::string> roots;
};

// Where the reading of one history stands between its chunks: what is still
// to read, and for a request of few folders where each folder's next change
// is, so that a chunk costs what it holds rather than what is left. Ids only
// grow and a history's end is fixed after its first chunk, so what a later
// snapshot holds in the range is what an earlier one held, less what was
// pruned since.
struct HistoryCursor {
  explicit HistoryCursor(HistoryRange r = {}) : range(std::move(r)) {}
  // `after` moves on to the last change each chunk hands out.
  HistoryRange range;

  enum class Plan { unchosen, every_folder, along_ids, folder_by_folder };
  Plan plan = Plan::unchosen;
  struct Head {
    std::uint64_t next_id;  // no change of the folder lies between `after` and it
    std::int64_t folder;
  };
  std::vector<Head> heads;  // a heap, smallest next id on top
};

class JournalReader {
 public:
  static std::unique_ptr<JournalReader> open(const std::string &dir, std::string &error);

  // The state and the next (at most `max_rows`) changes of the cursor's
  // range, oldest first, from one snapshot; fewer than `max_rows` only at the
  // range's end. False on a database fault.
  bool chunk(HistoryCursor &cursor, std::size_t max_rows, JournalState &state,
             std::vector<StoredChange> &out);
  // How many changes `range` holds; nothing on a database fault.
  std::optional<std::uint64_t> count(const HistoryRange &range);
  bool state(JournalState &state);
  // The gaps after `since`, oldest first; false on a database fault.
  bool gaps_after(std::uint64_t since, std::vector<GapRecord> &gaps);
  // The last id recorded before `time_ns`, or the start of whole history
  // when that is earlier; 0 when the journal reaches back to no such time.
  std::uint64_t last_id_before(std::int64_t time_ns);

 private:
  explicit JournalReader(Database db) : db_(std::move(db)) {}
  Database db_;
};

}  // namespace service
