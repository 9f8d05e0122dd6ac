// The table behind path ids: which folder each id names and how many holds
// it has. Every lookup that hands an id out counts a hold on it; an id whose
// holds have all been released keeps naming its folder until the table needs
// it for another folder. Ids never used come first, then released ones, least
// recently released first, so that a stale id goes on naming its old folder
// for as long as possible. Safe to use from any thread.
#pragma once

#include <host/interface.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace host {

class PathIdsTable {
 public:
  // Every id but 0: 1 to 32767, then -1 to -32768.
  static constexpr int kCapacity = 65535;

  // The id of `folder` in *out, one more hold counted on it.
  host_err hold(const std::string &folder, short *out);
  // One hold fewer; refused for an id that names no folder or has no hold.
  host_err release(short id);
  // The folder an id names, held or not.
  std::optional<std::string> folder_of(short id);
  // Ids that name a folder, held or not.
  long naming_count();

 private:
  struct Slot {
    const std::string *folder = nullptr;  // the key in slot_by_folder_
    std::uint64_t holds = 0;
    int older = -1, newer = -1;  // links in the queue of released slots
    bool queued = false;
  };

  static short id_of(int slot);
  static std::optional<int> slot_of(short id);
  std::optional<int> take_slot();
  void enqueue(int slot);
  void unqueue(int slot);

  std::mutex mutex_;
  std::vector<Slot> slots_;  // grown as ids are first given out
  std::unordered_map<std::string, int> slot_by_folder_;
  int oldest_released_ = -1, newest_released_ = -1;
};

PathIdsTable &path_ids_table();

}  // namespace host
