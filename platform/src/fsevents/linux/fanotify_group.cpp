#include "fanotify_group.h"

#include <fcntl.h>
#include <kernel_records/fanotify_decoder.h>
#include <kernel_records/fanotify_handles.h>
#include <kernel_records/fanotify_masks.h>
#include <kernel_records/read_buffer.h>
#include <limits.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "../service.h"
#include "descriptor_reaper.h"
#include "fanotify_routes.h"

namespace platform::fsevents {
namespace {

// Reads per turn: a storm is handed on in pieces, so no member waits long.
constexpr int kRounds = 8;
// A read that leaves room for another record took all that was queued.
constexpr std::size_t kRoomForOne =
    FAN_EVENT_METADATA_LEN + 3 * (sizeof(fanotify_event_info_fid) + MAX_HANDLE_SZ + NAME_MAX + 1);
// Where a record's descriptor stands in its metadata.
constexpr std::size_t kFdAt = 16;
// How long records of a folder already gone, that no member has learnt,
// wait for the record of its removal, which tells whose it was. Past the
// cap, every member is told its records were lost.
constexpr std::chrono::seconds kHoldFor{1};
constexpr std::size_t kHeldLimit = 1 << 19;

bool at_or_below(std::string_view path, std::string_view root) {
  if (root.empty()) return false;
  if (root == "/") return path.starts_with('/');
  return path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
}

void add_once(std::vector<FanotifyMember *> &to, FanotifyMember *member) {
  if (std::find(to.begin(), to.end(), member) == to.end()) to.push_back(member);
}

struct Hash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class Value>
using KeyMap = std::unordered_map<std::string, Value, Hash, std::equal_to<>>;

}  // namespace

class FanotifyGroup final : public ServiceClient {
 public:
  using Member = FanotifyMember;

  FanotifyGroup(unsigned init, int fd)
      : init_(init), fd_(fd), shared_(epoll_create1(EPOLL_CLOEXEC)) {}
  ~FanotifyGroup();
  unsigned init() const { return init_; }
  bool attach() { return shared_ >= 0 && (attached_ = service_attach(*this)); }

  // Holds the group's descriptor only while it has several members.
  std::vector<int> descriptors() const override { return {shared_}; }
  std::size_t read_events() override {
    std::lock_guard lock(mutex_);
    if (alone_) return 0;
    std::size_t records = 0;
    return pump(records) ? records : 0;
  }
  bool crawl(std::size_t) override { return false; }
  Clock::time_point flush(Clock::time_point now) override {
    std::lock_guard lock(mutex_);
    expire(now);
    return held_.empty() ? Clock::time_point::max() : oldest_held_ + kHoldFor;
  }
  bool hand_back(Clock::time_point) override { return false; }
  void mounts_changed(const std::vector<std::string> &, const std::vector<std::string> &) override {
  }

 private:
  friend class FanotifyMember;

  struct FileSystemMark {
    std::string fsid;
    int fd;  // a folder on it, to resolve handles and to unmark
    std::vector<Member *> holders;
  };
  struct HeldRecord {
    std::string bytes;
    std::string target;  // the key of a folder it removed or renamed away
    Member *had;         // a member given it already, or null
  };
  struct Unmark {
    std::string key;
    std::string path;
  };
  struct HeldFolder {
    Clock::time_point since;
    std::vector<HeldRecord> records;
  };

  // All under mutex_.
  bool pump(std::size_t &records);
  bool read_alone(std::string &into);
  void joined(Member *member);
  void left();
  void go_alone(Member *member) { alone_ = member; }
  void share();
  void learn_keys(Member *member);
  void give_to(const std::vector<Member *> &to, const HeldRecord &r);
  void route_all(char *data, std::size_t size, std::size_t &records);
  void route(const FanotifyEvent &e, std::string_view record);
  void add_route(const FanotifyDir &dir, std::string_view &gone);
  void give(Member *member, std::string_view record);
  void lose_all();
  void hold(std::string_view key, std::string_view record, std::string_view target, Member *had);
  void take_held(std::string_view key, bool deliver);
  void expire(Clock::time_point now);
  FileSystemMark *file_system_mark(std::string_view fsid);
  void release_folders(Member *member, const FanotifyMember::PathOf &path_of);
  void release_file_system(Member *member, std::string_view fsid);
  void unmark_folder(std::string_view key, const FanotifyMember::PathOf &path_of);
  void release_all(Member *member, const FanotifyMember::PathOf &path_of);

  const unsigned init_;
  const int fd_;
  const int shared_;  // what the service thread waits on
  bool attached_ = false;
  std::mutex mutex_;
  std::vector<Member *> members_;
  // The only member, which reads the group itself and has no routes.
  Member *alone_ = nullptr;
  // The member that was alone, until it tells its keys (in its own next
  // call): meanwhile every record is its too, and marks others let go of
  // wait, for it may hold them.
  Member *unlearnt_ = nullptr;
  std::vector<Unmark> unmarks_;
  FanotifyRoutes routes_;
  // Moves on when routes resolved by path may have gone stale: a folder
  // came into a member's tree from elsewhere, a member marked a file system
  // whole, records were lost.
  std::uint32_t gen_ = 1;
  std::vector<FileSystemMark> file_system_marks_;
  KeyMap<HeldFolder> held_;
  std::size_t held_records_ = 0;
  Clock::time_point oldest_held_{};
  std::vector<FanotifyEvent> decoded_;  // scratch
  std::vector<Member *> to_;            // scratch: where a record goes
  std::vector<Member *> found_;         // scratch: members found by path
};

FanotifyGroup::~FanotifyGroup() {
  if (attached_) service_detach(*this);
  if (shared_ >= 0) close(shared_);
  for (const FileSystemMark &m : file_system_marks_) close(m.fd);
  // Letting go of a fanotify group waits for the kernel's grace period.
  close_soon(fd_);
}

bool FanotifyGroup::pump(std::size_t &records) {
  return read_in_rounds(fd_, kRounds, kRoomForOne,
                        [&](char *data, std::size_t n) { route_all(data, n, records); });
}

bool FanotifyGroup::read_alone(std::string &into) {
  return read_in_rounds(fd_, kRounds, kRoomForOne,
                        [&](char *data, std::size_t n) { into.append(data, n); });
}

void FanotifyGroup::joined(Member *member) {
  members_.push_back(member);
  if (members_.size() == 1) {
    // Its own copy of the descriptor, so that its run loop can wait on it
    // beside other streams' (one descriptor is in a loop's set once).
    member->alone_fd_ = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (member->alone_fd_ >= 0) return go_alone(member);
  }
  if (members_.size() == 1) return share();
  if (!alone_) return;
  // From here on the service thread reads and routes (and so does the one
  // that was alone, still woken by its copy). Nothing read so far is left
  // anywhere: it took each read whole.
  share();
  unlearnt_ = alone_;
  alone_ = nullptr;
  give(unlearnt_, {});  // so that it tells its keys soon
}

void FanotifyGroup::left() {
  if (members_.size() != 1 || members_.front()->alone_fd_ < 0) return;
  epoll_ctl(shared_, EPOLL_CTL_DEL, fd_, nullptr);
  Member *last = members_.front();
  // Whatever waits here for its owner to be known can only be the last one's.
  for (auto &[key, folder] : held_)
    for (const HeldRecord &r : folder.records)
      if (r.had != last) give(last, r.bytes);
  held_.clear();
  held_records_ = 0;
  routes_.clear();
  unmarks_.clear();  // marks it may hold stay: it lets go of all at once
  unlearnt_ = nullptr;
  go_alone(last);
}

void FanotifyGroup::share() {
  epoll_event ev{};
  ev.events = EPOLLIN;
  epoll_ctl(shared_, EPOLL_CTL_ADD, fd_, &ev);
}

void FanotifyGroup::learn_keys(Member *member) {
  if (member != unlearnt_) return;
  unlearnt_ = nullptr;
  if (member->keys_)
    member->keys_([&](std::string_view key, bool marked) {
      if (marked) {
        routes_.marked(key, member);
      } else {
        routes_.add(key, member);
      }
    });
  for (const Unmark &u : unmarks_) {
    const FanotifyRoutes::Route *r = routes_.find(u.key);
    if (!r || r->marked_by.empty()) unmark_folder(u.key, [&](std::string_view) { return u.path; });
  }
  unmarks_.clear();
}

void FanotifyGroup::route_all(char *data, std::size_t size, std::size_t &records) {
  for (std::size_t at = 0; at < size;) {
    std::uint32_t length = 0;
    if (size - at >= FAN_EVENT_METADATA_LEN) std::memcpy(&length, data + at, sizeof length);
    if (length < FAN_EVENT_METADATA_LEN || length > size - at) {
      lose_all();  // the kernel's own lengths are wrong: nothing after can be trusted
      return;
    }
    const std::string_view record(data + at, length);
    decoded_.clear();
    const bool whole = decode_fanotify(record, decoded_);
    for (const FanotifyEvent &e : decoded_) {
      if (e.fd < 0) continue;
      // Members get copies: none of them may close a descriptor.
      close(e.fd);
      const std::int32_t none = FAN_NOFD;
      std::memcpy(data + at + kFdAt, &none, sizeof none);
    }
    at += length;
    if (!whole || decoded_.size() != 1) {
      lose_all();
      continue;
    }
    ++records;
    route(decoded_.front(), record);
  }
}

void FanotifyGroup::route(const FanotifyEvent &e, std::string_view record) {
  if (e.mask & FAN_Q_OVERFLOW) {
    // Every member rescans; renames may have been lost, so routes by path too.
    for (Member *m : members_) give(m, record);
    held_.clear();
    held_records_ = 0;
    ++gen_;
    return;
  }
  to_.clear();
  std::string_view gone;
  if (!e.dir.key.empty()) add_route(e.dir, gone);
  const std::size_t from_origin = to_.size();
  if (!e.new_dir.key.empty()) add_route(e.new_dir, gone);
  const bool folder = e.mask & FAN_ONDIR;
  if (folder && (e.mask & FAN_RENAME) && to_.size() > from_origin)
    ++gen_;  // into a member's tree from elsewhere: what lies below it is that member's now
  const std::string_view target =
      folder && (e.mask & (FAN_DELETE | FAN_RENAME)) ? e.target : std::string_view();
  Member *also =
      unlearnt_ && std::find(to_.begin(), to_.end(), unlearnt_) == to_.end() ? unlearnt_ : nullptr;
  if (to_.empty()) {
    if (!gone.empty())
      hold(gone, record, target, also);
    else if (!target.empty())
      take_held(target, false);
  } else {
    // A folder's removal tells where the records held for it happened.
    if (!target.empty()) take_held(target, true);
    for (Member *m : to_) give(m, record);
  }
  if (also) give(also, record);
  if (folder && (e.mask & FAN_DELETE) && !target.empty()) {
    routes_.erase(target);
  }
}

void FanotifyGroup::add_route(const FanotifyDir &dir, std::string_view &gone) {
  FileSystemMark *fs = file_system_mark(key_fsid(dir.key));
  FanotifyRoutes::Route *route = routes_.find(dir.key);
  auto add_known = [&] {
    if (FanotifyRoutes::Route *r = routes_.find(dir.key))
      for (Member *m : r->members) add_once(to_, m);
  };
  if (!fs && !route && dir.name == ".") {
    // A folder's own change, heard by the mark of the folder holding it,
    // which this record does not name: for each member to place.
    for (Member *m : members_) add_once(to_, m);
    return;
  }
  // Otherwise only a whole file system's mark reports folders no member has learnt.
  if (!fs || (route && route->resolved == gen_)) return add_known();
  if (held_.contains(dir.key)) {
    gone = dir.key;
    return add_known();
  }
  std::string path;
  bool below_root = false;
  switch (resolve_handle(fs->fd, dir.handle, 0, 0, path, below_root)) {
    case Resolved::gone:
      gone = dir.key;
      return add_known();
    case Resolved::unknown:
      below_root = true;  // cannot be placed: every member on that file system
      break;
    case Resolved::path:
      break;
  }
  if (below_root) {
    for (Member *m : fs->holders) add_once(to_, m);
    return add_known();
  }
  found_.clear();
  for (Member *m : fs->holders)
    if (at_or_below(path, m->root_)) found_.push_back(m);
  routes_.resolved(dir.key, found_, gen_);
  return add_known();
}

void FanotifyGroup::give(Member *member, std::string_view record) {
  member->inbox_.append(record);
  if (member->signalled_) return;
  member->signalled_ = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t w = write(member->wake_, &one, sizeof one);
}

void FanotifyGroup::lose_all() {
  for (Member *m : members_) {
    m->lost_ = true;
    give(m, {});
  }
}

void FanotifyGroup::hold(std::string_view key, std::string_view record, std::string_view target,
                         Member *had) {
  if (held_records_ >= kHeldLimit) {
    held_.clear();
    held_records_ = 0;
    lose_all();
    return;
  }
  const Clock::time_point now = Clock::now();
  auto [it, made] = held_.try_emplace(std::string(key));
  if (made) {
    it->second.since = now;
    if (held_.size() == 1) {
      oldest_held_ = now;
      service_wake(*this);  // a member's own read may have held it: flush() names the time
    }
  }
  it->second.records.push_back({std::string(record), std::string(target), had});
  ++held_records_;
}

void FanotifyGroup::take_held(std::string_view key, bool deliver) {
  if (held_.empty()) return;
  std::vector<std::string> keys{std::string(key)};
  while (!keys.empty()) {
    auto it = held_.find(keys.back());
    keys.pop_back();
    if (it == held_.end()) continue;
    for (HeldRecord &r : it->second.records) {
      if (deliver) give_to(to_, r);
      if (!r.target.empty()) keys.push_back(std::move(r.target));
    }
    held_records_ -= it->second.records.size();
    held_.erase(it);
  }
}

void FanotifyGroup::expire(Clock::time_point now) {
  if (held_.empty() || now < oldest_held_ + kHoldFor) return;
  // No record told whose they were: each member on that file system judges
  // them as it judges its own.
  Clock::time_point oldest = Clock::time_point::max();
  for (auto it = held_.begin(); it != held_.end();) {
    if (it->second.since + kHoldFor > now) {
      oldest = std::min(oldest, it->second.since);
      ++it;
      continue;
    }
    const FileSystemMark *fs = file_system_mark(key_fsid(it->first));
    for (const HeldRecord &r : it->second.records) give_to(fs ? fs->holders : members_, r);
    held_records_ -= it->second.records.size();
    it = held_.erase(it);
  }
  oldest_held_ = oldest;
}

void FanotifyGroup::give_to(const std::vector<Member *> &to, const HeldRecord &r) {
  for (Member *m : to)
    if (m != r.had) give(m, r.bytes);
}

FanotifyGroup::FileSystemMark *FanotifyGroup::file_system_mark(std::string_view fsid) {
  for (FileSystemMark &m : file_system_marks_)
    if (m.fsid == fsid) return &m;
  return nullptr;
}

void FanotifyGroup::unmark_folder(std::string_view key, const FanotifyMember::PathOf &path_of) {
  // By its path, if that still names it; a folder that cannot be found
  // keeps its mark until it goes, or the group does.
  const std::string path = path_of ? path_of(key) : std::string();
  if (path.empty()) return;
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  if (folder_handle_key(fd) == key)
    fanotify_mark(fd_, FAN_MARK_REMOVE, kFanotifyEvents | FAN_EVENT_ON_CHILD, fd, nullptr);
  close(fd);
}

void FanotifyGroup::release_folders(Member *member, const FanotifyMember::PathOf &path_of) {
  if (members_.size() == 1) {
    // Nobody else's marks to keep.
    fanotify_mark(fd_, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
    routes_.all_unmarked();
    return;
  }
  learn_keys(member);
  routes_.unmarked(member, [&](std::string_view key) {
    if (unlearnt_) {
      unmarks_.push_back({std::string(key), path_of ? path_of(key) : std::string()});
    } else {
      unmark_folder(key, path_of);
    }
  });
}

void FanotifyGroup::release_file_system(Member *member, std::string_view fsid) {
  FileSystemMark *fs = file_system_mark(fsid);
  if (!fs) return;
  std::erase(fs->holders, member);
  if (!fs->holders.empty()) return;
  fanotify_mark(fd_, FAN_MARK_REMOVE | FAN_MARK_FILESYSTEM, kFanotifyEvents, fs->fd, nullptr);
  close(fs->fd);
  file_system_marks_.erase(file_system_marks_.begin() + (fs - file_system_marks_.data()));
}

void FanotifyGroup::release_all(Member *member, const FanotifyMember::PathOf &path_of) {
  if (members_.size() == 1) {
    release_folders(member, path_of);
    fanotify_mark(fd_, FAN_MARK_FLUSH | FAN_MARK_FILESYSTEM, 0, AT_FDCWD, nullptr);
    for (const FileSystemMark &m : file_system_marks_) close(m.fd);
    file_system_marks_.clear();
    routes_.clear();
    held_.clear();
    held_records_ = 0;
    return;
  }
  release_folders(member, path_of);
  std::vector<std::string> mine;
  for (const FileSystemMark &m : file_system_marks_)
    if (std::find(m.holders.begin(), m.holders.end(), member) != m.holders.end())
      mine.push_back(m.fsid);
  for (const std::string &fsid : mine) release_file_system(member, fsid);
  routes_.forget(member);
}

std::unique_ptr<FanotifyMember> FanotifyMember::join(unsigned init, Keys keys) {
  static std::mutex registry_mutex;
  // Never destroyed: streams may outlive static destruction at exit.
  static auto *groups = new std::vector<std::weak_ptr<FanotifyGroup>>;
  std::unique_ptr<FanotifyMember> member(new FanotifyMember);
  member->keys_ = std::move(keys);
  member->wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (member->wake_ < 0) return nullptr;
  std::lock_guard registry(registry_mutex);
  std::erase_if(*groups, [](const auto &g) { return g.expired(); });
  for (const auto &g : *groups)
    if (auto group = g.lock(); group && group->init() == init) member->group_ = std::move(group);
  if (!member->group_) {
    // Groups just released count against the limit for a moment; a limit
    // truly reached is believed at once.
    const int fd = retry_while_releasing(
        [](void *flags) {
          return fanotify_init(*static_cast<unsigned *>(flags), O_RDONLY | O_CLOEXEC);
        },
        &init);
    if (fd < 0) return nullptr;
    auto group = std::make_shared<FanotifyGroup>(init, fd);
    if (!group->attach()) {
      errno = ENOMEM;
      return nullptr;
    }
    groups->push_back(group);
    member->group_ = std::move(group);
  }
  std::lock_guard lock(member->group_->mutex_);
  member->group_->joined(member.get());
  return member;
}

FanotifyMember::~FanotifyMember() {
  if (group_) {
    std::lock_guard lock(group_->mutex_);
    group_->release_all(this, nullptr);
    std::erase(group_->members_, this);
    if (group_->unlearnt_ == this) group_->unlearnt_ = nullptr;
    if (group_->alone_ == this) group_->alone_ = nullptr;
    group_->left();
  }
  if (alone_fd_ >= 0) close(alone_fd_);
  if (wake_ >= 0) close(wake_);
}

void FanotifyMember::set_root(std::string real_root) {
  std::lock_guard lock(group_->mutex_);
  root_ = std::move(real_root);
  ++group_->gen_;
}

void FanotifyMember::learn(std::string_view key) {
  std::lock_guard lock(group_->mutex_);
  // Alone, every record is this member's.
  if (group_->alone_ != this) group_->routes_.add(key, this);
}

bool FanotifyMember::mark_folder(int fd, std::string_view key) {
  std::lock_guard lock(group_->mutex_);
  if (fanotify_mark(group_->fd_, FAN_MARK_ADD, kFanotifyEvents | FAN_EVENT_ON_CHILD, fd, nullptr) !=
      0)
    return false;
  if (group_->alone_ != this) group_->routes_.marked(key, this);
  return true;
}

bool FanotifyMember::mark_file_system(int fd, std::string_view fsid) {
  std::lock_guard lock(group_->mutex_);
  FanotifyGroup::FileSystemMark *fs = group_->file_system_mark(fsid);
  if (!fs) {
    if (fanotify_mark(group_->fd_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kFanotifyEvents, fd,
                      nullptr) != 0)
      return false;
    const int keep = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (keep < 0) {
      const int error = errno;
      fanotify_mark(group_->fd_, FAN_MARK_REMOVE | FAN_MARK_FILESYSTEM, kFanotifyEvents, fd,
                    nullptr);
      errno = error;
      return false;
    }
    group_->file_system_marks_.push_back({std::string(fsid), keep, {}});
    fs = &group_->file_system_marks_.back();
  }
  if (std::find(fs->holders.begin(), fs->holders.end(), this) == fs->holders.end()) {
    fs->holders.push_back(this);
    ++group_->gen_;  // folders already resolved on it may be this member's too
  }
  return true;
}

void FanotifyMember::release_file_system(std::string_view fsid) {
  std::lock_guard lock(group_->mutex_);
  group_->release_file_system(this, fsid);
}

void FanotifyMember::release_folders(const PathOf &path_of) {
  std::lock_guard lock(group_->mutex_);
  group_->release_folders(this, path_of);
}

void FanotifyMember::release_all(const PathOf &path_of) {
  std::lock_guard lock(group_->mutex_);
  group_->release_all(this, path_of);
}

FanotifyMember::Taken FanotifyMember::take() {
  Taken taken;
  std::lock_guard lock(group_->mutex_);
  group_->learn_keys(this);
  const bool alone = group_->alone_ == this;
  if (!alone) {
    std::size_t records = 0;
    taken.drained = group_->pump(records);
  }
  if (signalled_) {
    std::uint64_t count;
    [[maybe_unused]] ssize_t r = read(wake_, &count, sizeof count);
    signalled_ = false;
  }
  // What was routed here, before it was alone again, came first.
  taken.records.swap(inbox_);
  if (alone) taken.drained = group_->read_alone(taken.records);
  taken.lost = lost_;
  lost_ = false;
  return taken;
}

}  // namespace platform::fsevents
