/*
 * Hands out short ids for folders by giving each folder a slot in a vector and turning the slot
 * number into an id. hold finds or assigns the slot and counts a hold, and release queues the slot
 * once its count reaches zero. A queued slot can be revived by hold or reassigned by take_slot.
 * One mutex covers the shared state; take_slot, enqueue and unqueue expect their caller to have
 * locked it.
 */
#include "path_ids_table.h"

#include <limits>

namespace host {
namespace {

constexpr int kPositiveIds = std::numeric_limits<short>::max();

}  // namespace

short PathIdsTable::id_of(int slot) {
  // Slots 0 to 32766 become 1 to 32767, then slot 32767 becomes -1 and slot 65534 becomes -32768.
  // slot_of is the exact inverse.
  return static_cast<short>(slot < kPositiveIds ? slot + 1 : kPositiveIds - slot - 1);
}

std::optional<int> PathIdsTable::slot_of(short id) {
  if (id == 0) return std::nullopt;
  return id > 0 ? id - 1 : kPositiveIds - 1 - id;
}

host_err PathIdsTable::hold(const std::string &folder, short *out) {
  std::lock_guard lock(mutex_);
  auto [entry, is_new] = slot_by_folder_.try_emplace(folder, -1);
  if (!is_new) {
    Slot &slot = slots_[entry->second];
    if (slot.queued) unqueue(entry->second);
    ++slot.holds;
    *out = id_of(entry->second);
    return HOST_ERR_NONE;
  }
  std::optional<int> taken;
  try {
    taken = take_slot();
  } catch (...) {
    // The placeholder -1 must not stay behind, or the next hold on this folder would index slots_
    // with it.
    slot_by_folder_.erase(entry);
    throw;
  }
  if (!taken) {
    slot_by_folder_.erase(entry);
    return HOST_ERR_EXHAUSTED;
  }
  entry->second = *taken;
  // Points at the key inside the map, which stays put when the map rehashes and is valid until the
  // entry is erased.
  slots_[*taken].folder = &entry->first;
  slots_[*taken].holds = 1;
  *out = id_of(*taken);
  return HOST_ERR_NONE;
}

// A slot for a new folder: one never used, else the least recently released,
// whose old folder loses its id.
std::optional<int> PathIdsTable::take_slot() {
  if (slots_.size() < static_cast<std::size_t>(kCapacity)) {
    slots_.emplace_back();
    return static_cast<int>(slots_.size()) - 1;
  }
  if (oldest_released_ < 0) return std::nullopt;
  const int slot = oldest_released_;
  unqueue(slot);
  // The slot's folder pointer dangles after this until hold sets it anew, under the same lock.
  slot_by_folder_.erase(*slots_[slot].folder);
  return slot;
}

host_err PathIdsTable::release(short id) {
  std::lock_guard lock(mutex_);
  const std::optional<int> slot = slot_of(id);
  if (!slot || *slot >= static_cast<int>(slots_.size())) return HOST_ERR_NOT_FOUND;
  Slot &entry = slots_[*slot];
  if (entry.holds == 0) return HOST_ERR_INVALID;
  if (--entry.holds == 0) enqueue(*slot);
  return HOST_ERR_NONE;
}

std::optional<std::string> PathIdsTable::folder_of(short id) {
  std::lock_guard lock(mutex_);
  const std::optional<int> slot = slot_of(id);
  if (!slot || *slot >= static_cast<int>(slots_.size())) return std::nullopt;
  return *slots_[*slot].folder;
}

long PathIdsTable::naming_count() {
  std::lock_guard lock(mutex_);
  return static_cast<long>(slots_.size());
}

void PathIdsTable::enqueue(int slot) {
  Slot &entry = slots_[slot];
  entry.queued = true;
  entry.older = newest_released_;
  entry.newer = -1;
  if (newest_released_ >= 0)
    slots_[newest_released_].newer = slot;
  else
    oldest_released_ = slot;
  newest_released_ = slot;
}

void PathIdsTable::unqueue(int slot) {
  Slot &entry = slots_[slot];
  (entry.older >= 0 ? slots_[entry.older].newer : oldest_released_) = entry.newer;
  (entry.newer >= 0 ? slots_[entry.newer].older : newest_released_) = entry.older;
  entry.older = entry.newer = -1;
  entry.queued = false;
}

PathIdsTable &path_ids_table() {
  static PathIdsTable *const table = new PathIdsTable;
  return *table;
}

}  // namespace host
