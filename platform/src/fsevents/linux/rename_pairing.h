// The two halves of an inotify rename, paired by their cookie: the kernel
// queues the one leaving (IN_MOVED_FROM) right before the one arriving
// (IN_MOVED_TO), so a half still unpaired once the queue has been read to
// its end left the watched folders (or came from outside them).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace platform::fsevents {

template <class Half>
class RenamePairing {
 public:
  // What is known of the leaving half, until its arrival shows or not.
  void left(std::uint32_t cookie, Half half) { pending_.push_back({cookie, std::move(half)}); }
  // The leaving half of the rename `cookie` arrives by, taken; none when it
  // came from outside.
  std::optional<Half> arrived(std::uint32_t cookie) {
    auto at = std::find_if(pending_.begin(), pending_.end(),
                           [cookie](const Pending &p) { return p.cookie == cookie; });
    if (at == pending_.end()) return std::nullopt;
    Half half = std::move(at->half);
    pending_.erase(at);
    return half;
  }
  // Calls `moved_out(half)` for each half still unpaired, in the order they
  // left, and forgets them; `moved_out` may forget others meanwhile.
  template <class F>
  void settle(F moved_out) {
    while (!pending_.empty()) {
      Half half = std::move(pending_.front().half);
      pending_.erase(pending_.begin());
      moved_out(half);
    }
  }
  template <class Pred>
  void forget_if(Pred pred) {
    std::erase_if(pending_, [&](const Pending &p) { return pred(p.half); });
  }
  bool empty() const { return pending_.empty(); }
  void clear() { pending_.clear(); }

 private:
  struct Pending {
    std::uint32_t cookie;
    Half half;
  };
  std::vector<Pending> pending_;
};

}  // namespace platform::fsevents
