#include "inotify_instance.h"

#include <fcntl.h>
#include <kernel_records/read_buffer.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "../backend.h"
#include "descriptor_reaper.h"
#include "inotify_decoder.h"
#include "watch_table.h"

namespace platform::fsevents {

class SharedInstance {
 public:
  static SharedInstance &get() {
    // Never destroyed: subscribers may outlive static destruction at exit.
    static auto *instance = new SharedInstance;
    return *instance;
  }

  bool join(InotifyWatches &who, BackendSink &owner);
  void leave(InotifyWatches &who);
  int add(InotifyWatches &who, const char *path, std::uint32_t mask);
  int add_opened(InotifyWatches &who, int dirfd, std::uint32_t mask);
  int add_ancestor(InotifyWatches &who, const char *path, std::uint32_t mask);
  bool known_ancestor(const char *path);
  int narrow(InotifyWatches &who, int wd, const char *path, std::uint32_t mask);
  void remove(InotifyWatches &who, int wd);
  InotifyRead read(InotifyWatches &reader);
  void take(InotifyWatches &who, std::vector<char> &out);
  bool settled(const InotifyWatches &who);

 private:
  // A descriptor's holder: its subscriber's slot and the events it asked for.
  struct Hold {
    std::uint32_t slot;
    std::uint32_t mask;
  };
  // Held in `holds_` as slot << 32 | mask; a descriptor held by several has
  // kShared for a slot and its holders in `shared_`.
  static constexpr std::uint32_t kShared = ~std::uint32_t{0};
  static std::uint64_t packed(Hold h) { return std::uint64_t{h.slot} << 32 | h.mask; }
  static Hold unpacked(std::uint64_t v) {
    return {static_cast<std::uint32_t>(v >> 32), static_cast<std::uint32_t>(v)};
  }

  void release_locked(std::uint32_t slot, int wd);
  // Counts `slot` among the holders of `wd`, asking for `asked` too.
  void hold_locked(std::uint32_t slot, int wd, std::uint32_t asked);
  // The ancestor watch `path` names, held by someone and asking for
  // `asked` already; -1 when there is none.
  int known_ancestor_locked(const std::string &path, std::uint32_t asked);
  void forget_ancestor_locked(int wd);
  // Removes the kernel's watches `wds` of the instance made `made`th.
  void remove_in_batches(std::vector<int> wds, std::uint64_t made);
  // Reads the queue to its end and routes it; `reader` (null: no subscriber)
  // takes its own, the others are told.
  InotifyRead read_locked(InotifyWatches *reader);
  std::vector<Hold> holders_locked(int wd) const;
  // `holders` in slot order.
  void set_holders_locked(int wd, const std::vector<Hold> &holders);
  void route_locked(const InotifyRecord &r, InotifyWatches *reader);
  void deliver_locked(InotifyWatches &to, std::string_view bytes, InotifyWatches *reader);
  void overflow_locked(InotifyWatches *reader);
  // After a read: who routed records to must hear when the queue is emptied.
  void settle_locked(InotifyWatches *reader, bool emptied);

  // The lock, for everyone but a leaver's batches of removals, which let
  // those waiting for it go first.
  std::unique_lock<std::mutex> lock() {
    waiting_.fetch_add(1, std::memory_order_acq_rel);
    std::unique_lock held(mutex_);
    waiting_.fetch_sub(1, std::memory_order_acq_rel);
    return held;
  }

  std::mutex mutex_;
  std::atomic<int> waiting_{0};
  int fd_ = -1;
  // A folder open by descriptor is watched through /proc/self/fd/N, and a
  // new N costs the kernel a new entry of /proc each time (most of the
  // call): so each goes through the same N, `through_`, which holds "/"
  // (`rest_`) between such calls, lest it keep a folder's mount busy.
  int through_ = -1, rest_ = -1;
  char through_path_[32] = "";
  std::uint64_t made_ = 0;                     // instances made so far: which one fd_ is
  std::vector<InotifyWatches *> subscribers_;  // by slot - 1; null where free
  std::size_t live_ = 0;
  DescriptorTable<std::uint64_t> holds_;
  // A descriptor's holders, in slot order, and the union of what they
  // asked: siblings' streams make a thousand holders of their common
  // folders, each looked up and joined as the next sibling starts.
  struct Holders {
    std::vector<Hold> each;
    std::uint32_t asked = 0;
  };
  std::unordered_map<int, Holders> shared_;
  // Watches of folders above roots, by the path they were added by and
  // back, until their folder (or one above it) is seen to move or go or
  // their last holder lets go.
  std::map<std::string, int, std::less<>> ancestor_by_path_;
  std::unordered_map<int, std::string> ancestor_by_wd_;
  std::uint64_t reads_ = 0, emptied_at_ = 0;  // reads ever begun; the last that emptied the queue
  std::vector<InotifyWatches *> routed_now_;  // given records by the read under way
  // Given records by a read that did not empty the queue, since the last
  // that did: a move's other half may still be queued.
  std::vector<InotifyWatches *> unsettled_;
};

bool SharedInstance::join(InotifyWatches &who, BackendSink &owner) {
  auto lock = this->lock();
  if (fd_ < 0) {
    fd_ = new_inotify_instance();
    if (fd_ < 0) return false;
    ++made_;
  }
  // Every slot taken (as while streams are only started): a new one at the end.
  auto free = live_ == subscribers_.size()
                  ? subscribers_.end()
                  : std::find(subscribers_.begin(), subscribers_.end(), nullptr);
  if (free == subscribers_.end()) free = subscribers_.insert(free, nullptr);
  *free = &who;
  who.slot_ = static_cast<std::uint32_t>(free - subscribers_.begin()) + 1;
  who.fd_ = fd_;
  who.owner_ = &owner;
  ++live_;
  return true;
}

void SharedInstance::leave(InotifyWatches &who) {
  std::vector<int> own;
  std::uint64_t made;
  {
    auto lock = this->lock();
    made = made_;
    const std::uint32_t slot = who.slot_;
    subscribers_[slot - 1] = nullptr;
    who.slot_ = 0;
    if (who.unsettled_) std::erase(unsettled_, &who);
    if (--live_ == 0) {
      // Closing drops every watch at once; the kernel's grace period is paid
      // off this thread.
      close_soon(fd_);
      fd_ = -1;
      if (through_ >= 0) close(through_);
      if (rest_ >= 0) close(rest_);
      through_ = rest_ = -1;
      holds_ = {};
      shared_.clear();
      ancestor_by_path_.clear();
      ancestor_by_wd_.clear();
      subscribers_.clear();
      unsettled_.clear();
      return;
    }
    // Let go of at once, so that their records (their IN_IGNORED too) go to
    // no one; the kernel's watches of its own go afterwards.
    std::vector<int> shared;
    holds_.for_each([&](int wd, std::uint64_t v) {
      const Hold h = unpacked(v);
      if (h.slot == slot) own.push_back(wd);
      if (h.slot == kShared) shared.push_back(wd);
    });
    if (own.size() > holds_.size() / 2) {
      // Most of the table: what others hold is copied into a new one instead.
      DescriptorTable<std::uint64_t> kept;
      holds_.for_each([&](int wd, std::uint64_t v) {
        if (unpacked(v).slot != slot) kept.insert(wd, v);
      });
      holds_ = std::move(kept);
    } else {
      // In descriptor order: the table's hash keeps a run of them apart,
      // where its own slot order makes every erase shift what follows.
      std::sort(own.begin(), own.end());
      for (int wd : own) holds_.erase(wd);
    }
    if (!ancestor_by_wd_.empty())
      for (int wd : own) forget_ancestor_locked(wd);
    for (int wd : shared) release_locked(slot, wd);
  }
  remove_in_batches(std::move(own), made);
}

void SharedInstance::remove_in_batches(std::vector<int> wds, std::uint64_t made) {
  // A tree's worth of removals under the lock would hold up every other
  // stream's records for as long (some 5 us each), and their IN_IGNORED,
  // read by no one meanwhile, would overflow the queue they share. So a
  // batch at a time (well under a millisecond), the queue read after each,
  // and between them the lock goes to whoever waits for it.
  constexpr std::size_t kBatch = 128;
  for (std::size_t at = 0; at < wds.size(); at += kBatch) {
    while (waiting_.load(std::memory_order_acquire) > 0) std::this_thread::yield();
    std::lock_guard lock(mutex_);
    // Gone with its last subscriber, and the watches with it (and another
    // made since has descriptors of its own).
    if (fd_ < 0 || made_ != made) return;
    for (std::size_t i = at; i < std::min(wds.size(), at + kBatch); ++i)
      // Another subscriber who has added it since shares the kernel's watch.
      if (holds_.find(wds[i]) == 0) inotify_rm_watch(fd_, wds[i]);
    read_locked(nullptr);
  }
}

std::vector<SharedInstance::Hold> SharedInstance::holders_locked(int wd) const {
  const std::uint64_t v = holds_.find(wd);
  if (v == 0) return {};
  const Hold h = unpacked(v);
  if (h.slot != kShared) return {h};
  return shared_.at(wd).each;
}

void SharedInstance::set_holders_locked(int wd, const std::vector<Hold> &holders) {
  holds_.erase(wd);
  shared_.erase(wd);
  if (holders.empty()) return;
  if (holders.size() == 1) {
    holds_.insert(wd, packed(holders.front()));
    return;
  }
  holds_.insert(wd, packed({kShared, 0}));
  Holders &kept = shared_[wd];
  kept.each = holders;
  for (const Hold &h : holders) kept.asked |= h.mask;
}

namespace {

// What a holder asks of a watch: its events, and whether unlinked entries
// are left out (kept for the union of the holders' masks).
std::uint32_t asked_of(std::uint32_t mask) { return mask & (IN_ALL_EVENTS | IN_EXCL_UNLINK); }

}  // namespace

int SharedInstance::add(InotifyWatches &who, const char *path, std::uint32_t mask) {
  const std::uint32_t asked = asked_of(mask);
  auto lock = this->lock();
  const int wd = inotify_add_watch(fd_, path, mask | IN_MASK_ADD);
  if (wd < 0) return -1;
  hold_locked(who.slot_, wd, asked);
  return wd;
}

int SharedInstance::add_opened(InotifyWatches &who, int dirfd, std::uint32_t mask) {
  const std::uint32_t asked = asked_of(mask);
  auto lock = this->lock();
  if (rest_ < 0) {
    rest_ = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    through_ = rest_ < 0 ? -1 : fcntl(rest_, F_DUPFD_CLOEXEC, 0);
    if (through_ < 0) {
      if (rest_ >= 0) close(rest_);
      rest_ = -1;
    } else {
      std::snprintf(through_path_, sizeof through_path_, "/proc/self/fd/%d", through_);
    }
  }
  char own[32];
  const char *path = through_path_;
  if (through_ < 0 || dup3(dirfd, through_, O_CLOEXEC) < 0) {
    std::snprintf(own, sizeof own, "/proc/self/fd/%d", dirfd);
    path = own;
  }
  const int wd = inotify_add_watch(fd_, path, mask | IN_MASK_ADD);
  const int error = errno;
  if (path == through_path_) dup3(rest_, through_, O_CLOEXEC);
  if (wd < 0) {
    errno = error;
    return -1;
  }
  hold_locked(who.slot_, wd, asked);
  return wd;
}

void SharedInstance::hold_locked(std::uint32_t slot, int wd, std::uint32_t asked) {
  const std::uint64_t v = holds_.find(wd);
  if (v == 0) {
    holds_.insert(wd, packed({slot, asked}));  // the common case: a watch of its own
    return;
  }
  const Hold h = unpacked(v);
  if (h.slot == slot) {
    holds_.erase(wd);
    holds_.insert(wd, packed({slot, h.mask | asked}));
    return;
  }
  if (h.slot != kShared) {
    const Hold mine{slot, asked};
    set_holders_locked(wd, h.slot < slot ? std::vector{h, mine} : std::vector{mine, h});
    return;
  }
  // In place; a stream started after the others has the highest slot, so
  // joins at the end.
  Holders &holders = shared_.at(wd);
  holders.asked |= asked;
  auto mine = std::lower_bound(holders.each.begin(), holders.each.end(), slot,
                               [](const Hold &each, std::uint32_t s) { return each.slot < s; });
  if (mine == holders.each.end() || mine->slot != slot)
    holders.each.insert(mine, {slot, asked});
  else
    mine->mask |= asked;
}

int SharedInstance::known_ancestor_locked(const std::string &path, std::uint32_t asked) {
  const auto known = ancestor_by_path_.find(path);
  if (known == ancestor_by_path_.end()) return -1;
  const int wd = known->second;
  const std::uint64_t v = holds_.find(wd);
  if (v == 0) {
    forget_ancestor_locked(wd);
    return -1;
  }
  // The kernel asks at least what its holders asked for.
  const Hold h = unpacked(v);
  const std::uint32_t all = h.slot != kShared ? h.mask : shared_.at(wd).asked;
  return (asked & ~all) == 0 ? wd : -1;
}

int SharedInstance::add_ancestor(InotifyWatches &who, const char *path, std::uint32_t mask) {
  const std::uint32_t asked = asked_of(mask);
  auto lock = this->lock();
  std::string key(path);
  int wd = known_ancestor_locked(key, asked);
  if (wd < 0) {
    wd = inotify_add_watch(fd_, path, mask | IN_MASK_ADD);
    if (wd < 0) return -1;
    forget_ancestor_locked(wd);
    if (const auto old = ancestor_by_path_.find(key); old != ancestor_by_path_.end())
      ancestor_by_wd_.erase(old->second);
    ancestor_by_path_[key] = wd;
    ancestor_by_wd_.emplace(wd, std::move(key));
  }
  hold_locked(who.slot_, wd, asked);
  return wd;
}

bool SharedInstance::known_ancestor(const char *path) {
  auto lock = this->lock();
  return known_ancestor_locked(path, 0) >= 0;
}

void SharedInstance::forget_ancestor_locked(int wd) {
  const auto known = ancestor_by_wd_.find(wd);
  if (known == ancestor_by_wd_.end()) return;
  const std::string path = std::move(known->second);
  ancestor_by_wd_.erase(known);
  ancestor_by_path_.erase(path);
  // The paths below it may name other folders now too.
  const std::string below = path == "/" ? path : path + "/";
  for (auto at = ancestor_by_path_.lower_bound(below);
       at != ancestor_by_path_.end() && at->first.starts_with(below);) {
    ancestor_by_wd_.erase(at->second);
    at = ancestor_by_path_.erase(at);
  }
}

int SharedInstance::narrow(InotifyWatches &who, int wd, const char *path, std::uint32_t mask) {
  auto lock = this->lock();
  std::vector<Hold> holders = holders_locked(wd);
  auto mine = std::find_if(holders.begin(), holders.end(),
                           [&](const Hold &h) { return h.slot == who.slot_; });
  if (mine == holders.end()) return -1;
  // Whether `path` still names that watch's folder, asking nothing new of it.
  const int now = inotify_add_watch(fd_, path, mask | IN_MASK_ADD);
  if (now != wd) {
    if (now >= 0 && holds_.find(now) == 0) inotify_rm_watch(fd_, now);  // made by the look
    return -1;
  }
  std::uint32_t all = asked_of(mask);
  for (const Hold &h : holders)
    if (h.slot != who.slot_) all |= h.mask;
  // Without IN_MASK_ADD the kernel takes the mask as given.
  if (inotify_add_watch(fd_, path, all | (mask & (IN_ONLYDIR | IN_DONT_FOLLOW))) != wd) return -1;
  mine->mask = asked_of(mask);
  set_holders_locked(wd, holders);
  return wd;
}

void SharedInstance::remove(InotifyWatches &who, int wd) {
  auto lock = this->lock();
  release_locked(who.slot_, wd);
}

void SharedInstance::release_locked(std::uint32_t slot, int wd) {
  const std::uint64_t v = holds_.find(wd);
  if (v == 0) return;
  if (unpacked(v).slot == slot) {
    // The common case: its holder alone.
    inotify_rm_watch(fd_, wd);
    holds_.erase(wd);
    forget_ancestor_locked(wd);
    return;
  }
  if (unpacked(v).slot != kShared) return;
  std::vector<Hold> holders = shared_.at(wd).each;
  std::erase_if(holders, [&](const Hold &h) { return h.slot == slot; });
  set_holders_locked(wd, holders);
}

InotifyRead SharedInstance::read(InotifyWatches &reader) {
  auto lock = this->lock();
  return read_locked(&reader);
}

InotifyRead SharedInstance::read_locked(InotifyWatches *reader) {
  constexpr std::size_t kRoomForOne = sizeof(inotify_event) + NAME_MAX + 1;
  InotifyRead got;
  const std::uint64_t read_no = ++reads_;
  got.emptied = read_in_rounds(fd_, 8, kRoomForOne, [&](char *data, std::size_t n) {
    InotifyRecords records({data, n});
    for (InotifyRecord r; records.next(r); ++got.records) route_locked(r, reader);
    // Not what the kernel writes: what the rest said is unknown, so every
    // subscriber rescans, as after an overflow.
    if (records.malformed()) overflow_locked(reader);
  });
  if (got.emptied) emptied_at_ = read_no;
  settle_locked(reader, got.emptied);
  return got;
}

void SharedInstance::route_locked(const InotifyRecord &r, InotifyWatches *reader) {
  if (r.mask & IN_Q_OVERFLOW) {
    overflow_locked(reader);
    return;
  }
  // Its folder moved or went: the path may name another by now.
  if (r.mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_IGNORED | IN_UNMOUNT))
    forget_ancestor_locked(r.wd);
  const std::uint64_t v = holds_.find(r.wd);
  if (v == 0) return;  // a watch let go of by all
  const auto deliver = [&](const Hold &h) {
    if ((r.mask & ((h.mask & IN_ALL_EVENTS) | IN_IGNORED | IN_UNMOUNT)) && subscribers_[h.slot - 1])
      deliver_locked(*subscribers_[h.slot - 1], r.bytes, reader);
  };
  if (const Hold h = unpacked(v); h.slot != kShared)
    deliver(h);
  else
    for (const Hold &each : shared_.at(r.wd).each) deliver(each);
  // The watch is gone for everyone.
  if (r.mask & IN_IGNORED) set_holders_locked(r.wd, {});
}

void SharedInstance::overflow_locked(InotifyWatches *reader) {
  // Which folders moved is not known.
  ancestor_by_path_.clear();
  ancestor_by_wd_.clear();
  inotify_event overflow{};
  overflow.wd = -1;
  overflow.mask = IN_Q_OVERFLOW;
  const std::string_view bytes(reinterpret_cast<const char *>(&overflow), sizeof overflow);
  for (InotifyWatches *s : subscribers_)
    if (s) deliver_locked(*s, bytes, reader);
}

void SharedInstance::deliver_locked(InotifyWatches &to, std::string_view bytes,
                                    InotifyWatches *reader) {
  // The reader takes its own at once; another is told once, until it takes.
  if (&to != reader && !to.mail_waiting_.load(std::memory_order_relaxed)) to.owner_->crawl_due();
  to.mail_.insert(to.mail_.end(), bytes.begin(), bytes.end());
  if (to.routed_at_ != reads_) routed_now_.push_back(&to);
  to.routed_at_ = reads_;
  to.mail_waiting_.store(true, std::memory_order_release);
}

void SharedInstance::settle_locked(InotifyWatches *reader, bool emptied) {
  if (!emptied) {
    for (InotifyWatches *s : routed_now_)
      if (!std::exchange(s->unsettled_, true)) unsettled_.push_back(s);
  } else {
    // Settled now; the reader sees so itself as it takes its mail.
    for (InotifyWatches *s : unsettled_) {
      s->unsettled_ = false;
      if (s != reader) s->owner_->crawl_due();
    }
    unsettled_.clear();
  }
  routed_now_.clear();
}

void SharedInstance::take(InotifyWatches &who, std::vector<char> &out) {
  auto lock = this->lock();
  if (out.empty())
    out.swap(who.mail_);
  else
    out.insert(out.end(), who.mail_.begin(), who.mail_.end());
  who.mail_.clear();
  who.mail_waiting_.store(false, std::memory_order_release);
}

bool SharedInstance::settled(const InotifyWatches &who) {
  auto lock = this->lock();
  return emptied_at_ >= who.routed_at_;
}

InotifyWatches::~InotifyWatches() {
  if (slot_) SharedInstance::get().leave(*this);
}

bool InotifyWatches::join(BackendSink &owner) { return SharedInstance::get().join(*this, owner); }

int InotifyWatches::add(const char *path, std::uint32_t mask) {
  return SharedInstance::get().add(*this, path, mask);
}

int InotifyWatches::add_opened(int dirfd, std::uint32_t mask) {
  return SharedInstance::get().add_opened(*this, dirfd, mask);
}

int InotifyWatches::add_ancestor(const char *path, std::uint32_t mask) {
  return SharedInstance::get().add_ancestor(*this, path, mask);
}

bool InotifyWatches::known_ancestor(const char *path) {
  return SharedInstance::get().known_ancestor(path);
}

int InotifyWatches::narrow(int wd, const char *path, std::uint32_t mask) {
  return SharedInstance::get().narrow(*this, wd, path, mask);
}

void InotifyWatches::remove(int wd) { SharedInstance::get().remove(*this, wd); }

InotifyRead InotifyWatches::read() { return SharedInstance::get().read(*this); }

void InotifyWatches::take(std::vector<char> &out) { SharedInstance::get().take(*this, out); }

bool InotifyWatches::settled() const { return SharedInstance::get().settled(*this); }

}  // namespace platform::fsevents
