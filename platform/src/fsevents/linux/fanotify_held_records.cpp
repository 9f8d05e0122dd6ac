/*
 * Keeps records under the key of their folder until they are taken or their time runs out, with a
 * running total across folders.
 */
#include "fanotify_held_records.h"

#include <algorithm>

namespace platform::fsevents {

void HeldRecords::hold(std::string_view dir_key, Record record, Clock::time_point now) {
  auto it = folders_.find(dir_key);
  // Only the first record sets `since`, so later ones don't put off the folder's expiry.
  if (it == folders_.end()) it = folders_.emplace(std::string(dir_key), Folder{now, {}}).first;
  it->second.records.push_back(std::move(record));
  ++records_;
}

std::vector<HeldRecords::Record> HeldRecords::take(std::string_view key) {
  auto it = folders_.find(key);
  if (it == folders_.end()) return {};
  std::vector<Record> records = std::move(it->second.records);
  folders_.erase(it);
  records_ -= records.size();
  return records;
}

bool HeldRecords::expire(Clock::time_point before) {
  return std::erase_if(folders_, [&](const auto &item) {
           // A folder first held exactly at `before` stays.
           if (item.second.since >= before) return false;
           records_ -= item.second.records.size();
           return true;
         }) > 0;
}

HeldRecords::Clock::time_point HeldRecords::oldest() const {
  // With no folders this yields end(), which must not be dereferenced: callers check empty()
  // first.
  auto it = std::min_element(folders_.begin(), folders_.end(), [](const auto &a, const auto &b) {
    return a.second.since < b.second.since;
  });
  return it->second.since;
}

void HeldRecords::clear() {
  folders_.clear();
  records_ = 0;
}

}  // namespace platform::fsevents
