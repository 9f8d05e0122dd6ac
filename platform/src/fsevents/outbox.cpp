/*
 * Changes handed over wait in a set, by item for file-level streams and by folder otherwise, until
 * make_due() drains it into a list of events; take() empties both, the list first.
 */
#include "outbox.h"

#include <algorithm>
#include <iterator>

namespace platform::fsevents {

Outbox::Outbox(const std::vector<std::string> &roots, std::size_t cap, bool file_level)
    : folders_(roots, cap) {
  if (file_level) items_.emplace(roots, cap);
}

void Outbox::take_from(Gathering &gathering) {
  if (items_) gathering.move_items_into(*items_);
  gathering.move_folders_into(folders_);
}

void Outbox::take_history(ReplayedHistory &history, Gathering &gathering) {
  if (items_) {
    items_->merge(std::move(*history.items));
    gathering.move_items_into(*items_);
  } else {
    folders_.merge(std::move(history.folders));
    gathering.move_folders_into(folders_);
  }
}

FSEventStreamEventId Outbox::make_due(FSEventStreamEventId last) {
  for (ChangeEvent &e : take_handed_over()) flushed_.push_back(std::move(e));
  // The since-now constant is the largest id there is, so std::max would never leave it: the first
  // nonzero id replaces it, and ids 5 and 9 then give 9.
  for (const ChangeEvent &e : flushed_)
    if (e.id) last = last == kFSEventStreamEventIdSinceNow ? e.id : std::max(last, e.id);
  return last;
}

std::vector<ChangeEvent> Outbox::take() {
  std::vector<ChangeEvent> batch = take_handed_over();
  if (!flushed_.empty()) {
    batch.insert(batch.begin(), std::make_move_iterator(flushed_.begin()),
                 std::make_move_iterator(flushed_.end()));
    // Moving leaves emptied events behind, which would keep has_flushed() true and go out again
    // with the next batch.
    flushed_.clear();
  }
  return batch;
}

void Outbox::clear() {
  folders_.take();
  if (items_) items_->take();
  flushed_.clear();
}

}  // namespace platform::fsevents
