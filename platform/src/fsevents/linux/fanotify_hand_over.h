// How a stream on the whole-file-system mark paces the crawl that moves its
// tree onto marks per folder: the crawl is paid for by the records from
// elsewhere that it ends, so a quiet machine never pays for a large tree,
// and a busy one never pays more for the crawl than the tax it stops.
#pragma once

#include <cstddef>

namespace platform::fsevents {

class HandOverPace {
 public:
  // `mark_cap`: the marks this stream may place before it gives up and stays
  // on the whole-file-system mark.
  explicit HandOverPace(std::size_t mark_cap) : cap_(mark_cap) {}

  void restart() {
    credit_ = kHeadStart;
    placed_ = 0;
  }
  // A record about something outside the tree was read.
  void foreign_record() { credit_ += kPerForeignRecord; }
  // Folders that may be crawled now, at most `budget`.
  std::size_t allowance(std::size_t budget) const {
    const auto whole = static_cast<std::size_t>(credit_);
    return whole < budget ? whole : budget;
  }
  // A folder was marked: false once the cap is reached.
  bool placed() {
    credit_ -= 1;
    return ++placed_ < cap_;
  }

 private:
  // Folders crawled at once: about 170 ms of CPU at 17 us a folder, what
  // some 70k records from elsewhere cost at 2.4 us each.
  static constexpr double kHeadStart = 10000;
  // A record from elsewhere costs about 2.4 us; marking a folder about 17 us.
  static constexpr double kPerForeignRecord = 0.15;
  double credit_ = kHeadStart;
  std::size_t placed_ = 0;
  std::size_t cap_;
};

// A quarter of fs.fanotify.max_user_marks, or of the user namespace's
// user.max_fanotify_marks where that is lower (the marks are shared by all
// of the user's groups), or DIRSENTRY_HAND_OVER_MARKS.
std::size_t hand_over_mark_cap();
// False when DIRSENTRY_HAND_OVER=off keeps streams on the whole-file-system mark.
bool hand_over_enabled();

}  // namespace platform::fsevents
