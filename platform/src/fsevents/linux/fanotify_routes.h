// Which members of a shared fanotify group a directory's records concern, by
// the directory's key (file system id and handle). Members name the keys
// they learn (the folders they mark, a folder whose entries they watch); the
// group adds what it resolves by path. Members are only ever added to a
// route, never taken off it while they live: a record given to a member it
// no longer concerns costs that member one lookup, a record withheld would
// be a loss. A folder's route also counts who holds its mark: one entry per
// folder for both.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform::fsevents {

class FanotifyMember;

class FanotifyRoutes {
 public:
  using Member = FanotifyMember;

  struct Route {
    std::vector<Member *> members;
    // Those of them whose mark on the folder it is, counted so that the
    // mark goes with the last of them.
    std::vector<Member *> marked_by;
    // The generation its members were last resolved in; 0: never.
    std::uint32_t resolved = 0;
  };

  // The route of `key`, or null when none is known.
  Route *find(std::string_view key) {
    auto it = routes_.find(key);
    return it == routes_.end() ? nullptr : &it->second;
  }
  // Adds `member` to `key`'s route (made if need be).
  void add(std::string_view key, Member *member) { join(route(key), member); }
  // `member` marked the folder `key`.
  void marked(std::string_view key, Member *member) {
    Route &r = route(key);
    join(r, member);
    if (std::find(r.marked_by.begin(), r.marked_by.end(), member) == r.marked_by.end())
      r.marked_by.push_back(member);
  }
  // Lets go of `member`'s folder marks; `unmark` is given each folder's key
  // whose mark no other member holds.
  template <class Unmark>
  void unmarked(Member *member, Unmark &&unmark) {
    for (auto &[key, r] : routes_) {
      const auto mine = std::find(r.marked_by.begin(), r.marked_by.end(), member);
      if (mine == r.marked_by.end()) continue;
      r.marked_by.erase(mine);
      if (r.marked_by.empty()) unmark(std::string_view(key));
    }
  }
  // The group's marks are gone all at once.
  void all_unmarked() {
    for (auto &item : routes_) item.second.marked_by.clear();
  }
  // Adds `members`, found in generation `gen`, to `key`'s route.
  void resolved(std::string_view key, const std::vector<Member *> &members, std::uint32_t gen) {
    Route &r = route(key);
    for (Member *m : members) join(r, m);
    r.resolved = gen;
  }
  // The directory is gone: its key will not be seen again.
  void erase(std::string_view key) {
    auto it = routes_.find(key);
    if (it == routes_.end()) return;
    if (it->second.members.empty()) --nobody_;
    routes_.erase(it);
  }
  // A member leaves the group.
  void forget(Member *member) {
    for (auto it = routes_.begin(); it != routes_.end();) {
      std::erase(it->second.members, member);
      std::erase(it->second.marked_by, member);
      if (it->second.members.empty()) {
        it = routes_.erase(it);
      } else {
        ++it;
      }
    }
    nobody_ = 0;
  }
  void clear() {
    routes_.clear();
    nobody_ = 0;
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  // Keys that concern no member (directories elsewhere on a marked file
  // system) beyond this are dropped wholesale: each costs one resolution to
  // learn again.
  static constexpr std::size_t kNobodyLimit = 1 << 16;

  Route &route(std::string_view key) {
    auto it = routes_.find(key);
    if (it != routes_.end()) return it->second;
    if (nobody_ >= kNobodyLimit) {
      std::erase_if(routes_, [](const auto &item) { return item.second.members.empty(); });
      nobody_ = 0;
    }
    ++nobody_;
    return routes_.emplace(std::string(key), Route{}).first->second;
  }
  void join(Route &r, Member *member) {
    for (Member *m : r.members)
      if (m == member) return;
    if (r.members.empty()) --nobody_;
    r.members.push_back(member);
  }

  std::unordered_map<std::string, Route, Hash, std::equal_to<>> routes_;
  std::size_t nobody_ = 0;  // routes with no member
};

}  // namespace platform::fsevents
