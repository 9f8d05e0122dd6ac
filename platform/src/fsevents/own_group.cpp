#include "own_group.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace platform::fsevents {
namespace {

using Clock = std::chrono::steady_clock;

// Members remembered per group: a command that starts processes without end
// cannot grow this without end.
constexpr std::size_t kMembersKept = 4096;
// Groups set aside and still counted: one command after another, each ended
// within the last few seconds.
constexpr std::size_t kGroupsKept = 8;

struct Group {
  pid_t id = 0;
  Clock::time_point set_aside = Clock::time_point::max();  // max while it is the own group
  std::unordered_set<pid_t> members;                       // seen alive in it
};

class OwnGroups {
 public:
  void set(pid_t group) {
    std::lock_guard lock(mutex_);
    const Clock::time_point now = Clock::now();
    for (Group &g : groups_)
      if (g.set_aside == Clock::time_point::max()) g.set_aside = now;
    if (group > 0) {
      groups_.insert(groups_.begin(), Group{group, Clock::time_point::max(), {}});
      if (groups_.size() > kGroupsKept) groups_.pop_back();
    }
    any_.store(!groups_.empty(), std::memory_order_relaxed);
  }

  bool made(pid_t pid) {
    if (pid <= 0 || !any_.load(std::memory_order_relaxed)) return false;
    std::lock_guard lock(mutex_);
    forget_old();
    // A process still there (a zombie too) tells its group itself, so a pid
    // reused by another process never counts for what an earlier one was.
    const pid_t group = getpgid(pid);
    for (Group &g : groups_) {
      if (group > 0 ? group == g.id : (pid == g.id || g.members.count(pid) > 0)) {
        if (group > 0 && g.members.size() < kMembersKept) g.members.insert(pid);
        return true;
      }
    }
    return false;
  }

 private:
  void forget_old() {
    const auto kept = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(kOwnGroupAfterEnd));
    const Clock::time_point now = Clock::now();
    std::erase_if(groups_, [&](const Group &g) {
      return g.set_aside != Clock::time_point::max() && now - g.set_aside > kept;
    });
    any_.store(!groups_.empty(), std::memory_order_relaxed);
  }

  std::mutex mutex_;
  std::atomic<bool> any_{false};
  std::vector<Group> groups_;  // the own group first, then those set aside, newest first
};

OwnGroups &own_groups() {
  static OwnGroups *groups = new OwnGroups;  // never destroyed: backends read it until exit
  return *groups;
}

}  // namespace

void set_own_process_group(pid_t group) { own_groups().set(group); }

bool made_by_own_group(pid_t pid) { return own_groups().made(pid); }

}  // namespace platform::fsevents
