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

class JournalReader {
 public:
  static std::unique_ptr<JournalReader> open(const std::string &dir, std::string &error);

  // The state and at most `max_rows` changes of `range`, oldest first, from
  // one snapshot. False on a database fault.
  bool chunk(const HistoryRange &range, std::size_t max_rows, JournalState &state,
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
