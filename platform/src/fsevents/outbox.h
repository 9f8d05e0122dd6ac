// What a stream has handed over for its client and not yet delivered: the
// batches the coalescer let go, and ahead of them the events a flush made
// due, whose ids the flush has already told. Not thread-safe: the stream
// calls it under its outbox lock.
#pragma once

#include <platform/FSEvents.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "change_set.h"
#include "gathering.h"
#include "history_replay.h"
#include "item_set.h"

namespace platform::fsevents {

class Outbox {
 public:
  // `roots`: the event paths of the stream's roots; `cap`: the pending cap.
  Outbox(const std::vector<std::string> &roots, std::size_t cap, bool file_level);

  bool empty() const { return handed_over_empty() && flushed_.empty(); }
  // Events a flush made due are still to be delivered.
  bool has_flushed() const { return !flushed_.empty(); }
  // What `gathering` holds goes in after what is here.
  void take_from(Gathering &gathering);
  // A replay's history, then what was gathered while it was fetched.
  void take_history(ReplayedHistory &history, Gathering &gathering);
  // Everything here is made due now, so that its ids are known: returns the
  // highest id due, or `last` when that is higher or nothing is.
  FSEventStreamEventId make_due(FSEventStreamEventId last);
  // What to deliver now: what a flush made due, then the rest.
  std::vector<ChangeEvent> take();
  void clear();

 private:
  bool handed_over_empty() const { return items_ ? items_->empty() : folders_.empty(); }
  std::vector<ChangeEvent> take_handed_over() { return items_ ? items_->take() : folders_.take(); }

  ChangeSet folders_;
  std::optional<ItemSet> items_;  // file-level streams
  std::vector<ChangeEvent> flushed_;
};

}  // namespace platform::fsevents
