// The process's one inotify instance, shared by the watches of every stream.
//
// Within an instance the kernel keeps one watch per inode: adding a watch
// for an inode already watched gives the same descriptor, and removing it
// removes it for everyone. So each subscriber holds the descriptors it
// added, with the events it asked for; the kernel's watch has the union of
// the holders' masks and goes when its last holder lets go. Whoever reads the
// instance routes each record to the holders of its descriptor that asked
// for its kind (its end, IN_IGNORED, to every holder; an overflow to every
// subscriber) and tells the others' owners their crawl is due (they take
// theirs when it moves on). One queue serves all: it is read to the end at
// every read.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::fsevents {

class BackendSink;

struct InotifyRead {
  bool emptied = false;     // the kernel's queue was found empty
  std::size_t records = 0;  // records read, for every subscriber
};

// One subscriber: a backend's share of the instance. Thread-safe.
class InotifyWatches {
 public:
  InotifyWatches() = default;
  InotifyWatches(const InotifyWatches &) = delete;
  InotifyWatches &operator=(const InotifyWatches &) = delete;
  // Lets go of every watch held, and of the instance with the last subscriber.
  ~InotifyWatches();

  // Joins the instance, made by the first subscriber; false, with errno set,
  // when none can be had (the per-user limit on instances, descriptors).
  // `owner` is told when another's read has routed records here, and when
  // a read has emptied the queue after one that routed records here did not
  // (see settled()); under the instance's lock.
  bool join(BackendSink &owner);
  // The instance's descriptor: readable while it holds records for anyone.
  int descriptor() const { return fd_; }
  // Watches `path` for `mask` (events and IN_ flags for the lookup): the
  // watch descriptor, or -1 with errno set.
  int add(const char *path, std::uint32_t mask);
  // As add(), for the folder open as `dirfd`, whatever its path names now.
  int add_opened(int dirfd, std::uint32_t mask);
  // As add(), for a folder above a root: a watch another subscriber took of
  // the same `path` this way, whose folder has not been seen to move or go
  // since and which already asks for `mask`, is shared without asking the
  // kernel (should it have moved meanwhile, its record is still on its way,
  // to every holder). Siblings' streams share all of theirs.
  int add_ancestor(const char *path, std::uint32_t mask);
  // Whether `path` names such a watch: it was a folder when watched, and
  // so was every folder above it, none reached through a link.
  static bool known_ancestor(const char *path);
  // Asks only for `mask` of the watch `wd`, which this subscriber holds, if
  // `path` still names its folder; other holders keep what they asked for.
  // `wd`, or -1 when it is not that folder's or could not be changed.
  int narrow(int wd, const char *path, std::uint32_t mask);
  void remove(int wd);

  // Reads what the kernel holds and routes it.
  InotifyRead read();
  // Appends the records routed here since the last take to `out`.
  void take(std::vector<char> &out);
  bool has_mail() const { return mail_waiting_.load(std::memory_order_acquire); }
  // Whether the kernel's queue has been found empty since the last record
  // routed here: both halves of any move within this subscriber's watches
  // have then been taken.
  bool settled() const;

 private:
  friend class SharedInstance;

  int fd_ = -1;
  std::uint32_t slot_ = 0;  // 0: not joined
  BackendSink *owner_ = nullptr;
  // Under the instance's lock.
  std::vector<char> mail_;
  std::uint64_t routed_at_ = 0;
  bool unsettled_ = false;  // in the instance's list of those waiting for an emptying read
  std::atomic<bool> mail_waiting_{false};
};

}  // namespace platform::fsevents
