// What the fanotify backends make of each record: where it happened, by its
// directory's handle, and what the stream is told; and the records of
// folders removed before they were read, held until a record places them.
#include <kernel_records/fanotify_handles.h>
#include <sys/fanotify.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>

#include "../own_group.h"
#include "fanotify_backend.h"

namespace platform::fsevents {
namespace {

// How long records wait for the record that places their folder: it is
// queued by the same system call that made their handle stale, moments
// later. Past the cap, the stream is told to rescan.
constexpr std::chrono::nanoseconds kHoldFor = std::chrono::seconds(1);
constexpr std::size_t kDepartedLimit = 1 << 14;

}  // namespace

void FanotifyBackend::handle(const FanotifyEvent &e) {
  if (e.fd >= 0) close(e.fd);
  if (e.mask & FAN_Q_OVERFLOW) {
    overflowed();
    return;
  }
  if (!root_present_) return;
  if ((e.mask & (FAN_DELETE | FAN_RENAME)) && e.dir.key == root_key_) root_entry_left_ = true;
  const bool self = e.pid == self_ || made_by_own_group(e.pid);
  if (e.mask & FAN_RENAME) {
    handle_rename(e, self);
    return;
  }
  if (e.dir.key.empty()) return;
  // A folder's removal names the folder as its target: the records held for it can be placed.
  const bool folder_removed = (e.mask & FAN_ONDIR) && (e.mask & FAN_DELETE);
  const std::string_view target = folder_removed ? e.target : std::string_view();
  Place where;
  HandleCache::Entry *entry = lookup(e.dir, where);
  if (!entry) {
    if (where == Place::outside) foreign_record();
    if (where == Place::gone)
      hold(e.dir.key, e.dir.name.empty() ? "." : e.dir.name, e.mask, self, target);
    else if (!target.empty())
      discard(target);
    return;
  }
  if (!target.empty()) place(target, join(cache_.path(*entry), e.dir.name));
  if (e.dir.name.empty() || e.dir.name == ".") {
    report_folder_itself(cache_.path(*entry), e.mask, self);
    return;
  }
  if (file_events_)
    report_item(cache_.path(*entry), e.dir.name, e.mask, self);
  else
    report(*entry, self);
  if (!(e.mask & FAN_ONDIR)) return;
  if (e.mask & FAN_CREATE) {
    // With a mark per folder, a new folder needs its own before anything in
    // it can be seen.
    if (!folder_only_) {
      std::string path = join(cache_.path(*entry), e.dir.name);
      if (!excluded_.empty() && is_excluded(excluded_, path)) return;
      if (!fs_marked_)
        queue_.push_back({std::move(path), Crawl::fresh});
      else
        folder_appeared(std::move(path));
    }
  } else if (e.mask & FAN_DELETE) {
    cache_.removed(join(cache_.path(*entry), e.dir.name));
  }
}

void FanotifyBackend::overflowed() {
  sink_.events_lost("", Drop::kernel);
  root_entry_left_ = true;  // the root's entries may have left unheard
  // Renames may have been among the lost: learn every handle again. What
  // was held is covered by the rescan.
  cache_.clear();
  held_.clear();
  replaced_.clear();
  if (!fs_marked_ && root_present_) queue_.push_back({"", Crawl::quiet});
  events_dropped();
}

void FanotifyBackend::report_folder_itself(std::string_view path, std::uint64_t mask, bool self) {
  // Its attributes: reported in the folder holding it.
  const std::string_view parent = parent_of(path);
  if (file_events_)
    report_item(parent, path.empty() ? path : path.substr(parent.empty() ? 0 : parent.size() + 1),
                mask | FAN_ONDIR, self);
  else if (!path.empty() && reaches(parent))
    sink_.folder_changed(parent, self);
}

void FanotifyBackend::handle_rename(const FanotifyEvent &e, bool self) {
  // The root itself moved away: what follows in this queue happened in a
  // folder the root's path no longer names, which the root's own watch,
  // read from another queue, may not have said yet.
  if ((e.mask & FAN_ONDIR) && !root_parent_key_.empty() && e.dir.key == root_parent_key_ &&
      e.dir.name == root_name_) {
    root_gone();
    return;
  }
  std::string from, to;
  bool from_inside = false, to_inside = false;
  // A mark per folder names only the sides that are marked.
  std::string from_folder, to_folder;
  Place from_place = Place::outside, to_place = Place::outside;
  if (HandleCache::Entry *old_dir = e.dir.key.empty() ? nullptr : lookup(e.dir, from_place)) {
    if (!file_events_) report(*old_dir, self);
    from_folder = cache_.path(*old_dir);
    from = join(from_folder, e.dir.name);
    from_inside = true;
  }
  if (HandleCache::Entry *new_dir = e.new_dir.key.empty() ? nullptr : lookup(e.new_dir, to_place)) {
    if (!file_events_) report(*new_dir, self);
    to_folder = cache_.path(*new_dir);
    to = join(to_folder, e.new_dir.name);
    to_inside = true;
  }
  // What was held for a folder renamed away happened where it was before;
  // an origin already gone is placed once its own removal is read.
  const std::string_view target = (e.mask & FAN_ONDIR) ? e.target : std::string_view();
  if (from_inside && !target.empty())
    place(target, from);
  else if (from_place == Place::gone)
    hold(e.dir.key, e.dir.name, FAN_RENAME | (e.mask & FAN_ONDIR), self, target);
  else if (!target.empty())
    discard(target);
  if (file_events_) {
    const std::uint64_t dir = e.mask & FAN_ONDIR;
    const bool from_seen = from_inside && reaches(from_folder);
    const bool to_seen = to_inside && reaches(to_folder);
    if (from_seen && to_seen)
      sink_.item_renamed(from_folder, e.dir.name, to_folder, e.new_dir.name, dir, self);
    else if (from_seen)
      report_item(from_folder, e.dir.name, FAN_RENAME | dir, self);
    else if (to_seen)
      report_item(to_folder, e.new_dir.name, FAN_RENAME | dir, self);
  }
  if (e.mask & FAN_ONDIR)
    follow_renamed_folder(from, from_inside, std::move(to), to_inside, target);
}

void FanotifyBackend::follow_renamed_folder(const std::string &from, bool from_inside,
                                            std::string to, bool to_inside,
                                            std::string_view target) {
  if (to_inside)
    replaced_.push_back({to, HeldRecords::Clock::now()});  // a folder it may have replaced
  if (to_inside && !folder_only_ && (excluded_.empty() || !is_excluded(excluded_, to))) {
    // Not marked yet, it was queued (or looked for in vain) where it was: it
    // is looked for where it went (marking a folder twice changes nothing).
    // Handed over, what happened in it before its mark went unheard: it is
    // crawled as new.
    if (!takes_renamed_folder(to) && !fs_marked_ && from_inside) {
      const HandleCache::Entry *moved = target.empty() ? nullptr : cache_.find(target);
      if (!moved || !moved->marked) queue_.push_back({to, unmarked_rename_crawl()});
    }
  }
  if (to_inside && !fs_marked_ && !excluded_.empty() && is_excluded(excluded_, to)) {
    // Into an excluded folder: its marks stay, and the stream drops what they report.
    cache_.removed(from_inside ? from : to);
  } else if (from_inside && to_inside) {
    cache_.moved(from, to);
  } else if (from_inside) {
    cache_.removed(from);
    // Its marks go with it: what they report from now on is outside, even
    // once it is gone (and whatever else the cache forgets).
    if (!target.empty()) depart(target);
  } else if (to_inside) {
    if (!target.empty()) departed_.erase(std::string(target));
    // In from outside: whatever was learnt to be outside may be inside now.
    cache_.removed(to);
    cache_.forget_outside();
    if (!folder_only_) queue_.push_back({std::move(to), Crawl::fresh});
  }
}

HandleCache::Entry *FanotifyBackend::lookup(const FanotifyDir &dir, Place &place) {
  place = Place::outside;
  if (HandleCache::Entry *e = cache_.find(dir.key)) {
    if (!e->inside()) return nullptr;
    place = Place::inside;
    return e;
  }
  if (held_.holds(dir.key)) {
    place = Place::gone;
    return nullptr;
  }
  if (departed_.contains(std::string(dir.key))) return nullptr;
  std::string_view fsid = key_fsid(dir.key);
  const FileSystem *fs = nullptr;
  for (const FileSystem &f : file_systems_)
    if (f.fsid == fsid) fs = &f;
  if (!fs) return nullptr;  // a file system not below the root
  std::string path;
  bool below_root = false;
  switch (resolve_handle(fs->fd, dir.handle, root_dev_, root_ino_, path, below_root)) {
    case Resolved::gone:
      place = Place::gone;
      return nullptr;
    case Resolved::unknown:
      // Without the right to open handles, only folders marked by the crawl
      // are known, and those are in the cache already.
      return nullptr;
    case Resolved::path:
      break;
  }
  place = Place::inside;
  if (below_root) return &cache_.set_inside(dir.key, path);
  if (real_root_ == "/" && path.starts_with('/'))
    return &cache_.set_inside(dir.key, std::string_view(path).substr(1));
  if (path == real_root_) return &cache_.set_inside(dir.key, "");
  if (path.size() > real_root_.size() && path[real_root_.size()] == '/' &&
      path.compare(0, real_root_.size(), real_root_) == 0)
    return &cache_.set_inside(dir.key, std::string_view(path).substr(real_root_.size() + 1));
  cache_.set_outside(dir.key);
  place = Place::outside;
  return nullptr;
}

void FanotifyBackend::hold(std::string_view dir_key, std::string_view name, std::uint64_t mask,
                           bool self, std::string_view target) {
  const bool first = held_.empty();
  held_.hold(dir_key, {std::string(name), mask, self, std::string(target)},
             HeldRecords::Clock::now());
  if (first) arm_timer(kHoldFor);
}

void FanotifyBackend::arm_timer(std::chrono::nanoseconds after) {
  itimerspec due{};
  const long long ns = std::max<long long>(1, after.count());
  due.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  due.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  timerfd_settime(timer_, 0, &due, nullptr);
}

void FanotifyBackend::place(std::string_view key, std::string_view path) {
  // A whole tree can come at once: its folders are placed from the top down,
  // each item told before the folder holding it.
  struct Pending {
    std::string key, path;
    std::vector<HeldRecords::Record> records;
    std::size_t next = 0;
  };
  std::vector<Pending> stack;
  stack.push_back({std::string(key), std::string(path), held_.take(key)});
  while (!stack.empty()) {
    Pending &top = stack.back();
    if (top.next == top.records.size()) {
      stack.pop_back();
      continue;
    }
    const HeldRecords::Record &record = top.records[top.next];
    if (!record.target.empty()) {
      // Its own records first, then the record that removed or renamed it.
      std::vector<HeldRecords::Record> inner = held_.take(record.target);
      if (!inner.empty()) {
        std::string inner_path = join(top.path, record.name);
        std::string inner_key = record.target;
        stack.push_back({std::move(inner_key), std::move(inner_path), std::move(inner)});
        continue;
      }
    }
    deliver(top.path, record);
    ++top.next;
  }
}

void FanotifyBackend::discard(std::string_view key) {
  std::vector<std::string> keys{std::string(key)};
  while (!keys.empty()) {
    std::string next = std::move(keys.back());
    keys.pop_back();
    for (HeldRecords::Record &record : held_.take(next))
      if (!record.target.empty()) keys.push_back(std::move(record.target));
  }
}

void FanotifyBackend::deliver(std::string_view folder, const HeldRecords::Record &record) {
  if (record.name == ".") {
    // The folder itself: told in the folder holding it.
    if (folder.empty()) return;
    const std::string_view parent = parent_of(folder);
    if (file_events_)
      report_item(parent, folder.substr(parent.empty() ? 0 : parent.size() + 1),
                  record.mask | FAN_ONDIR, record.self);
    else if (reaches(parent))
      sink_.folder_changed(parent, record.self);
    return;
  }
  if (file_events_)
    report_item(folder, record.name, record.mask, record.self);
  else if (reaches(folder))
    sink_.folder_changed(folder, record.self);
}

void FanotifyBackend::expire_held(bool all) {
  const auto now = HeldRecords::Clock::now();
  const auto oldest = held_.empty() ? now : held_.oldest();
  if (!held_.empty() &&
      held_.expire(all ? HeldRecords::Clock::time_point::max() : now - kHoldFor)) {
    // No record placed them. A folder inside goes by a removal or a rename,
    // whose record places it, or by another folder renamed over it: they
    // may be of the folders so replaced (the records were read first), and
    // otherwise were never inside. Past the cap they may still be placed:
    // the whole root is in doubt.
    for (const Replaced &r : replaced_)
      if (r.at >= oldest && reaches(r.path)) sink_.events_lost(r.path, Drop::user);
    if (all) sink_.events_lost("", Drop::user);
  }
  if (held_.empty()) {
    replaced_.clear();
    return;
  }
  // Records read after a folder was replaced are not its, so a replacement
  // older than every record still held is of no more use, however long
  // folders elsewhere keep vanishing.
  std::erase_if(replaced_, [&](const Replaced &r) { return r.at < held_.oldest(); });
  arm_timer(held_.oldest() + kHoldFor - now);
}

void FanotifyBackend::report_item(std::string_view folder, std::string_view name,
                                  std::uint64_t mask, bool self) {
  if (!reaches(folder)) return;
  FSEventStreamEventFlags flags = 0;
  if (mask & FAN_CREATE) flags |= kFSEventStreamEventFlagItemCreated;
  if (mask & FAN_DELETE) flags |= kFSEventStreamEventFlagItemRemoved;
  if (mask & FAN_RENAME) flags |= kFSEventStreamEventFlagItemRenamed;
  if (mask & FAN_MODIFY) flags |= kFSEventStreamEventFlagItemModified;
  if (mask & FAN_ATTRIB) flags |= kFSEventStreamEventFlagItemInodeMetaMod;
  if (flags) sink_.item_changed(folder, name, flags, mask & FAN_ONDIR, self);
}

void FanotifyBackend::report(HandleCache::Entry &entry, bool self) {
  if (folder_only_ && !reaches(cache_.path(entry))) return;
  if (!self) {
    // Once per batch is enough for changes by others; this process's own
    // are told each time, as a stream may drop them.
    auto epoch = static_cast<std::uint32_t>(sink_.batch_epoch());
    if (entry.mark == epoch) return;
    entry.mark = epoch;
  }
  sink_.folder_changed(cache_.path(entry), self);
}

void FanotifyBackend::depart(std::string_view key) {
  // Forgetting them costs a rescan at worst, never a loss.
  if (departed_.size() >= kDepartedLimit) departed_.clear();
  departed_.emplace(key);
}

}  // namespace platform::fsevents
