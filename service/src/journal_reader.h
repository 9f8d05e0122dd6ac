// Reading the journal: a connection of its own per reader, so that readers
// see committed changes only and never hold up the writer (WAL).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "gap_records.h"
#include "journal_records.h"
#include "journal_schema.h"

namespace service {

class JournalReader {
 public:
  static std::unique_ptr<JournalReader> open(const std::string &dir, std::string &error);

  // The state, and every change after `since` in id order, from one
  // snapshot. `row` returns false to stop early. False on a database fault.
  // `size` hears first how many changes follow `since` (before `row` says
  // which it keeps); false from it stops there.
  bool history(std::uint64_t since, JournalState &state,
               const std::function<bool(std::uint64_t)> &size,
               const std::function<bool(const RecordedChange &)> &row);
  bool state(JournalState &state);
  // The gaps after the since-id of the last history(), from its snapshot.
  const std::vector<GapRecord> &gaps() const { return gaps_; }
  // The last id recorded before `time_ns`, or the start of whole history
  // when that is earlier; 0 when the journal reaches back to no such time.
  std::uint64_t last_id_before(std::int64_t time_ns);

 private:
  explicit JournalReader(Database db) : db_(std::move(db)) {}
  Database db_;
  std::vector<GapRecord> gaps_;
};

}  // namespace service
