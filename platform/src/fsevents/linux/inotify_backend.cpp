// The inotify backend: one watch per folder (or, with Reach::folder, for the
// root alone), in the process's one inotify instance.
//
// Each folder's watch is added before the folder is read, so anything made in
// it is either seen by the read or reported by the watch. Folders appear in a
// tree of names; a watch descriptor finds its folder through a vector indexed
// by descriptor.
#include <kernel_records/folder_reader.h>
#include <kernel_records/read_buffer.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "../backend.h"
#include "../folder_tree.h"
#include "crawl_pool.h"
#include "inotify_decoder.h"
#include "inotify_instance.h"
#include "inotify_masks.h"
#include "rename_pairing.h"
#include "shared_ancestor_watch.h"
#include "watch_table.h"

namespace platform::fsevents {
namespace {

// Folders in the crawl workers' hands at once, per root: enough to keep
// them all busy, few enough that a root's crawl does not crowd out others.
constexpr int kCrawlWindow = 256;

enum class Crawl : std::uint8_t {
  initial,  // present at start: reported if its times show a change since the start
  fresh,    // appeared later: reported, and so is every folder found in it
  quiet,    // looked at again after the root's return: not reported
  remount,  // a mount point, looked at again: reported once watched, since what changed in it
            // between the mount table's news and its new watch is not otherwise seen
  mounted,  // below a mount point: reported if its times show a change since that news
  verify,   // already watched: read again after lost events, to find what was missed
};

struct CrawlItem {
  FolderNode *node;
  Crawl kind;
};

class InotifyBackend final : public Backend {
 public:
  InotifyBackend(BackendSpec setup, BackendSink &sink)
      : root_(std::move(setup.root)),
        watch_root_(setup.flags & kFSEventStreamCreateFlagWatchRoot),
        folder_only_(setup.reach == Reach::folder),
        file_events_(setup.flags & kFSEventStreamCreateFlagFileEvents),
        excluded_(std::move(setup.excluded)),
        sink_(sink),
        crawl_client_{
            [this](const char *path, bool through_descriptor) {
              return watches_.add(path, kFolderMask | (through_descriptor ? 0 : IN_DONT_FOLLOW));
            },
            [this](std::vector<CrawlResult> &&results) { crawled(std::move(results)); }} {}
  ~InotifyBackend() override;

  const char *name() const override { return "inotify"; }
  FSEventStreamCreateFlags honoured_flags() const override { return 0; }
  bool start() override;
  std::vector<int> descriptors() const override { return {watches_.descriptor()}; }
  std::size_t read_events() override;
  bool crawl_pending() const override { return !queue_.empty() || !stash_.empty(); }
  bool crawl(std::size_t budget) override;
  void rescan(std::string_view folder) override;
  long watched_folders() const override { return watched_.load(std::memory_order_relaxed); }
  bool is_ready() const override { return ready_.load(std::memory_order_acquire); }

 private:
  void arm(bool again);
  void teardown();
  void root_gone();
  void root_maybe_changed();
  void enqueue(FolderNode *node, Crawl kind);
  void drop_queue();
  CrawlJob job_for(const CrawlItem &item);
  void apply(CrawlResult &&r);
  void report_crawled(FolderNode *node, const CrawlResult &r, Crawl kind);
  // Queues the subfolders a crawl found; after lost events, also forgets
  // those no longer there.
  void take_subfolders(FolderNode *node, const CrawlResult &r, Crawl kind);
  void crawled(std::vector<CrawlResult> &&results);
  // Applies what the workers have handed back.
  void apply_results();
  void take_mail();
  void replay_stash();
  void settle();
  bool watch(FolderNode *node, int dirfd);
  bool adopt(FolderNode *node, int wd);
  void unwatch(FolderNode *node);
  void forget(FolderNode *node);
  void forget_children(FolderNode *node);
  void handle(const InotifyRecord &e);
  std::size_t handle_all(std::string_view bytes);
  void new_folder(FolderNode *parent, std::string_view name, Crawl kind);
  void moved_from(FolderNode *parent, std::string_view name, std::uint32_t cookie);
  void moved_to(FolderNode *parent, std::string_view name, std::uint32_t cookie);
  void settle_moves();
  void report(FolderNode *node);
  void lost(FolderNode *node, int error);
  void report_item(FolderNode *node, const InotifyRecord &e);
  void report_listing(FolderNode *node, const CrawlResult &r);
  bool excluded(FolderNode *parent, std::string_view name);
  void unsure(FolderNode *node);
  const std::string &relative_path(const FolderNode *node);
  const std::string &absolute_path(const FolderNode *node);
  FolderNode *node_of(int wd) const { return by_wd_.find(wd); }

  // A file-level stream's entry moved away.
  struct ItemMove {
    std::string folder;
    std::string name;
    bool is_dir;
  };

  const std::string root_;
  const bool watch_root_;
  const bool folder_only_;
  const bool file_events_;
  const std::vector<std::string> excluded_;
  BackendSink &sink_;
  InotifyWatches watches_;
  CrawlClient crawl_client_;
  std::vector<char> mail_;  // records routed to this backend, being handled
  FolderTree tree_;
  WatchTable by_wd_;
  std::vector<CrawlItem> queue_;  // a stack: new folders are looked at first
  AncestorWatches ancestors_{watches_};
  RenamePairing<FolderNode *> moves_;  // folders moved away
  RenamePairing<ItemMove> item_moves_;
  unsigned moves_applied_ = 0;  // folders moved in the tree, so in-flight jobs' paths may be old
  // Watches added for folders the crawl then let go of: removed once no job
  // is under way, as a job for the same folder at another path may hold the
  // same watch.
  std::vector<int> orphans_;
  timespec start_{};
  // When the mount table last told of a mount below the root, or earlier
  // while folders below an earlier one are still to be looked at.
  timespec mounted_since_{};
  dev_t root_dev_ = 0;
  ino_t root_ino_ = 0;
  bool root_present_ = false;
  bool root_entry_left_ = false;  // in the records being handled: the root may be empty now
  std::string rel_, abs_;
  int in_flight_ = 0;
  std::size_t crawled_ = 0;  // folders looked at since the crawl last settled
  std::mutex results_mutex_;
  std::vector<CrawlResult> results_;  // from the workers, not yet applied
  // Events for watches a worker added but whose result is not applied yet:
  // played again once it is.
  std::vector<char> stash_;
  // Folders asked to be looked at again while queued: a worker may have
  // listed one already, before what called for the look (lost events), so
  // its result is followed by another look of this kind.
  std::unordered_map<FolderNode *, Crawl> relook_;
  std::atomic<long> watched_{0};
  std::atomic<bool> ready_{false};
};

InotifyBackend::~InotifyBackend() {
  for (CrawlJob &job : crawl_forget(crawl_client_)) queue_.push_back({job.node, Crawl(job.kind)});
  for (CrawlResult &r : results_) queue_.push_back({r.node, Crawl(r.kind)});
  drop_queue();
  // The watches go with watches_: at once with the instance, when this was
  // its last subscriber.
}

bool InotifyBackend::start() {
  if (!watches_.join(sink_)) return false;
  // The coarse clock is what the kernel stamps files with, so "not older than
  // the start" also holds for changes made right after it.
  clock_gettime(CLOCK_REALTIME_COARSE, &start_);
  mounted_since_ = start_;
  arm(false);
  return true;
}

void InotifyBackend::arm(bool again) {
  if (watch_root_ && root_.size() > 1) ancestors_.watch(root_);
  int fd = open_folder(root_, root_.size());
  if (fd < 0) {
    const int error = errno;
    // Not there (yet) is no loss: the root's return is watched for.
    const bool back = ancestors_.root_unwatched();
    if (error != ENOENT && error != ENOTDIR)
      sink_.folder_unwatched("", error);
    else if (back)
      root_maybe_changed();  // gone and back since the walk
    return;
  }
  struct stat st;
  FolderNode *root = tree_.make_root();
  if (fstat(fd, &st) != 0 || !watch(root, fd)) {
    const int error = errno;
    ancestors_.root_unwatched();
    sink_.folder_unwatched("", error);
    close(fd);
    tree_.remove(root);
    return;
  }
  close(fd);
  const bool still = ancestors_.root_watched(st.st_dev, st.st_ino);
  root_present_ = true;
  root_dev_ = st.st_dev;
  root_ino_ = st.st_ino;
  enqueue(root, again ? Crawl::quiet : Crawl::initial);
  if (!still) root_maybe_changed();  // replaced since the walk
}

void InotifyBackend::drop_queue() {
  for (const CrawlItem &item : queue_) {
    if (item.node->dead)
      tree_.free_dead(item.node);
    else
      item.node->queued = false;
  }
  queue_.clear();
  relook_.clear();
}

void InotifyBackend::teardown() {
  if (tree_.root()) forget(tree_.root());
  ancestors_.unwatch();
  moves_.clear();
  item_moves_.clear();
  drop_queue();
  root_present_ = false;
}

void InotifyBackend::root_gone() {
  if (watch_root_)
    root_maybe_changed();
  else
    teardown();  // the path no longer names what was watched: nothing more to say
}

void InotifyBackend::root_maybe_changed() {
  struct stat st;
  bool present = stat(root_.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (present && root_present_ && st.st_dev == root_dev_ && st.st_ino == root_ino_) return;
  bool had = root_present_;
  teardown();
  arm(true);
  if (had || root_present_) sink_.root_changed();
}

void InotifyBackend::enqueue(FolderNode *node, Crawl kind) {
  if (node->queued) {
    relook_[node] = kind;
    return;
  }
  node->queued = true;
  queue_.push_back({node, kind});
}

bool InotifyBackend::crawl(std::size_t budget) {
  take_mail();  // what another subscriber's read routed here
  apply_results();
  const int window = static_cast<int>(std::min<std::size_t>(budget, kCrawlWindow));
  std::vector<CrawlJob> jobs;
  while (in_flight_ < window && !queue_.empty()) {
    CrawlItem item = queue_.back();
    queue_.pop_back();
    // This look comes after whatever asked for another.
    if (!relook_.empty()) relook_.erase(item.node);
    if (item.node->dead) {
      tree_.free_dead(item.node);
      continue;
    }
    // The node stays marked queued while a worker has it, so that the tree
    // only marks it dead should it be removed meanwhile.
    jobs.push_back(job_for(item));
    ++in_flight_;
  }
  if (!jobs.empty() && folder_only_) {
    // The root alone: looked at here, at once.
    crawl_here(crawl_client_, std::move(jobs));
    apply_results();
  } else if (!jobs.empty()) {
    crawl_submit(crawl_client_, std::move(jobs));
  }
  if (queue_.empty() && in_flight_ == 0) {
    stash_.clear();  // what is still unknown now belongs to watches let go of
    for (int wd : orphans_)
      if (!node_of(wd)) watches_.remove(wd);
    orphans_.clear();
    if (!ready_.load(std::memory_order_relaxed)) ready_.store(true, std::memory_order_release);
    if (crawled_ > 0) settle();
  }
  return false;  // finished work wakes the service
}

void InotifyBackend::apply_results() {
  std::vector<CrawlResult> done;
  {
    std::lock_guard lock(results_mutex_);
    done.swap(results_);
  }
  for (CrawlResult &r : done) {
    --in_flight_;
    apply(std::move(r));
  }
  if (!stash_.empty()) replay_stash();
}

CrawlJob InotifyBackend::job_for(const CrawlItem &item) {
  return CrawlJob{item.node,
                  static_cast<int>(item.kind),
                  moves_applied_,
                  absolute_path(item.node),
                  root_.size(),
                  item.node->wd < 0,
                  item.kind == Crawl::initial || item.kind == Crawl::mounted,
                  file_events_ && item.kind == Crawl::fresh,
                  item.kind == Crawl::mounted ? mounted_since_ : start_};
}

void InotifyBackend::crawled(std::vector<CrawlResult> &&results) {
  bool first;
  {
    std::lock_guard lock(results_mutex_);
    first = results_.empty();
    for (CrawlResult &r : results) results_.push_back(std::move(r));
  }
  // Results that find others waiting ride on the wake-up already sent.
  if (first) sink_.crawl_due();
}

bool InotifyBackend::adopt(FolderNode *node, int wd) {
  // The same folder seen twice (a bind mount inside the tree): its changes
  // are reported under the first path, and it is not crawled again.
  if (!by_wd_.insert(wd, node)) return false;
  node->wd = wd;
  watched_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void InotifyBackend::apply(CrawlResult &&r) {
  ++crawled_;
  FolderNode *node = r.node;
  node->queued = false;
  std::optional<Crawl> again;
  if (const auto asked = relook_.find(node); asked != relook_.end()) {
    again = asked->second;
    relook_.erase(asked);
  }
  if (node->dead) {
    // Removed while a worker looked at it.
    if (r.wd >= 0) orphans_.push_back(r.wd);
    tree_.free_dead(node);
    return;
  }
  const bool gone = r.error == ENOENT || r.error == ENOTDIR || r.error == ELOOP;
  if (gone && node != tree_.root()) {
    if (r.wd >= 0 && node->wd < 0) orphans_.push_back(r.wd);
    if (r.moves != moves_applied_)
      enqueue(node,
              Crawl(r.kind));  // moved while a worker looked for it: looked for where it is now
    else
      forget(node);  // gone or replaced before we got to it; its parent's watch said so
    return;
  }
  if (r.wd >= 0 && node->wd < 0 && !adopt(node, r.wd)) return;
  if (r.error) {
    if (gone) {
      root_gone();
    } else {
      lost(node, r.error);  // cannot be read or watched (permissions, the watch limit)
    }
    return;
  }
  const auto kind = Crawl(r.kind);
  report_crawled(node, r, kind);
  if (!folder_only_) take_subfolders(node, r, kind);
  if (again) enqueue(node, *again);
}

void InotifyBackend::report_crawled(FolderNode *node, const CrawlResult &r, Crawl kind) {
  const bool changed = (kind == Crawl::initial || kind == Crawl::mounted) && r.changed;
  if (!file_events_) {
    if (kind == Crawl::fresh || kind == Crawl::remount || changed) report(node);
  } else if (kind == Crawl::fresh) {
    report_listing(node, r);
  } else if (kind == Crawl::remount || changed) {
    // Which of its entries changed before the watch was in place is unknown.
    unsure(node);
  }
}

void InotifyBackend::take_subfolders(FolderNode *node, const CrawlResult &r, Crawl kind) {
  const Crawl child_kind = kind == Crawl::verify    ? Crawl::fresh
                           : kind == Crawl::remount ? Crawl::mounted
                                                    : kind;
  const bool had_children = node->first_child != nullptr;
  std::vector<FolderNode *> seen;
  for (std::size_t at = 0, end; at < r.subfolders.size(); at = end + 1) {
    end = r.subfolders.find('\0', at);
    const std::string_view name(r.subfolders.data() + at, end - at);
    if (had_children) {
      if (FolderNode *child = tree_.find_child(node, name)) {
        if (kind == Crawl::verify) {
          seen.push_back(child);
          if (child->wd >= 0) enqueue(child, Crawl::verify);
        }
        continue;
      }
    }
    if (!excluded_.empty() && excluded(node, name)) continue;
    enqueue(tree_.add_child(node, name), child_kind);
  }
  if (kind == Crawl::verify && had_children) {
    // Folders whose removal was among the lost events.
    std::sort(seen.begin(), seen.end());
    std::vector<FolderNode *> stale;
    for (FolderNode *c = node->first_child; c; c = c->next_sibling)
      if (!c->queued && c->wd >= 0 && !std::binary_search(seen.begin(), seen.end(), c))
        stale.push_back(c);
    for (FolderNode *c : stale) forget(c);
  }
}

void InotifyBackend::settle() {
  // A crawl's peak of queued folders and held events is not needed again
  // until the next one.
  std::vector<CrawlItem>().swap(queue_);
  std::vector<char>().swap(stash_);
  {
    std::lock_guard lock(results_mutex_);
    std::vector<CrawlResult>().swap(results_);
  }
  crawl_settled(crawled_);
  crawled_ = 0;
}

void InotifyBackend::replay_stash() {
  std::vector<char> events;
  events.swap(stash_);
  handle_all({events.data(), events.size()});
}

std::size_t InotifyBackend::handle_all(std::string_view bytes) {
  InotifyRecords records(bytes);
  std::size_t count = 0;
  for (InotifyRecord r; records.next(r); ++count) handle(r);
  // Once for all the records: a root emptied by a burst is looked at once.
  if (root_entry_left_) {
    root_entry_left_ = false;
    if (ancestors_.root_entry_left()) root_maybe_changed();
  }
  if (records.malformed()) {
    // Not what the kernel writes: what the rest said is unknown, so clients
    // rescan, and so does the backend.
    sink_.events_lost("", Drop::kernel);
    if (tree_.root()) enqueue(tree_.root(), Crawl::verify);
  }
  return count;
}

bool InotifyBackend::watch(FolderNode *node, int dirfd) {
  // Through its own entry: the roots of a run of starts reuse one number.
  char proc[40];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", dirfd);
  int wd = watches_.add(proc, kFolderMask);
  if (wd < 0 && root_.size() < PATH_MAX) wd = watches_.add(root_.c_str(), kFolderMask);
  return wd >= 0 && adopt(node, wd);
}

void InotifyBackend::unwatch(FolderNode *node) {
  if (node->wd < 0) return;
  watches_.remove(node->wd);
  by_wd_.erase(node->wd);
  node->wd = -1;
  watched_.fetch_sub(1, std::memory_order_relaxed);
}

void InotifyBackend::forget_children(FolderNode *node) {
  for (FolderNode *c = node->first_child; c; c = c->next_sibling)
    FolderTree::visit(c, [this](FolderNode *n) {
      unwatch(n);
      moves_.forget_if([n](FolderNode *m) { return m == n; });
    });
  tree_.remove_children(node);
}

void InotifyBackend::forget(FolderNode *node) {
  forget_children(node);
  unwatch(node);
  moves_.forget_if([node](FolderNode *m) { return m == node; });
  if (node == tree_.root()) root_present_ = false;
  tree_.remove(node);
}

std::size_t InotifyBackend::read_events() {
  const InotifyRead got = watches_.read();
  take_mail();
  return got.emptied ? got.records : 0;
}

void InotifyBackend::take_mail() {
  if (watches_.has_mail()) {
    watches_.take(mail_);
    handle_all({mail_.data(), mail_.size()});
    mail_.clear();
    // A burst's worth is not kept for the quiet that follows.
    if (mail_.capacity() > kReadBufferSize) std::vector<char>().swap(mail_);
  }
  // A move's two halves come back to back; once the queue has been emptied
  // after them, a folder that left without arriving has left the tree.
  if ((!moves_.empty() || !item_moves_.empty()) && watches_.settled()) settle_moves();
}

void InotifyBackend::handle(const InotifyRecord &e) {
  if (e.mask & IN_Q_OVERFLOW) {
    sink_.events_lost("", Drop::kernel);
    if (tree_.root()) enqueue(tree_.root(), Crawl::verify);
    root_entry_left_ = true;  // the root's entries may have left unheard
    return;
  }
  const std::string_view name = e.name;
  if (bool changed; ancestors_.about(e, changed)) {
    if (changed) root_maybe_changed();
    return;
  }
  FolderNode *node = node_of(e.wd);
  if (!node) {
    // A watch a worker has just added, or one already let go of.
    if (in_flight_ > 0) {
      stash_.insert(stash_.end(), e.bytes.begin(), e.bytes.end());
    }
    return;
  }
  if (e.mask & IN_IGNORED) {
    // The folder is gone (or its file system was unmounted).
    by_wd_.erase(node->wd);
    node->wd = -1;
    watched_.fetch_sub(1, std::memory_order_relaxed);
    if (node == tree_.root())
      root_gone();
    else
      forget(node);
    return;
  }
  if (node == tree_.root() && (e.mask & (IN_DELETE_SELF | IN_MOVE_SELF))) {
    root_gone();
    return;
  }
  if (node == tree_.root() && (e.mask & (IN_DELETE | IN_MOVED_FROM))) root_entry_left_ = true;
  // What happens to a folder itself is reported by its parent's watch; the
  // root has none.
  if (name.empty()) {
    if (file_events_ && node == tree_.root() && (e.mask & IN_ATTRIB))
      sink_.item_changed("", "", kFSEventStreamEventFlagItemInodeMetaMod, true, false);
    return;
  }
  if (file_events_)
    report_item(node, e);
  else
    report(node);
  if (!(e.mask & IN_ISDIR)) return;
  if (e.mask & IN_CREATE) {
    new_folder(node, name, Crawl::fresh);
  } else if (e.mask & IN_MOVED_FROM) {
    moved_from(node, name, e.cookie);
  } else if (e.mask & IN_MOVED_TO) {
    moved_to(node, name, e.cookie);
  } else if (e.mask & IN_DELETE) {
    if (FolderNode *child = tree_.find_child(node, name)) forget(child);
  }
}

void InotifyBackend::new_folder(FolderNode *parent, std::string_view name, Crawl kind) {
  if (folder_only_) return;
  if (tree_.find_child(parent, name)) return;  // the crawl found it first
  if (!excluded_.empty() && excluded(parent, name)) return;
  enqueue(tree_.add_child(parent, name), kind);
}

void InotifyBackend::moved_from(FolderNode *parent, std::string_view name, std::uint32_t cookie) {
  if (FolderNode *child = tree_.find_child(parent, name)) moves_.left(cookie, child);
}

void InotifyBackend::moved_to(FolderNode *parent, std::string_view name, std::uint32_t cookie) {
  const std::optional<FolderNode *> move = moves_.arrived(cookie);
  FolderNode *replaced = tree_.find_child(parent, name);
  if (!move) {
    // Moved in from outside: like a new folder.
    if (replaced) forget(replaced);
    new_folder(parent, name, Crawl::fresh);
    return;
  }
  FolderNode *node = *move;
  if (replaced == node) return;
  if (replaced) forget(replaced);
  if (!excluded_.empty() && excluded(parent, name)) {
    forget(node);  // moved into an excluded folder: watched no more
    return;
  }
  tree_.move(node, parent, name);
  ++moves_applied_;
}

void InotifyBackend::settle_moves() {
  moves_.settle([this](FolderNode *node) { forget(node); });
  item_moves_.settle([this](const ItemMove &m) {
    sink_.item_changed(m.folder, m.name, kFSEventStreamEventFlagItemRenamed, m.is_dir, false);
  });
}

void InotifyBackend::rescan(std::string_view folder) {
  if (!tree_.root()) {
    if (watch_root_) root_maybe_changed();
    return;
  }
  if (folder.empty()) {
    teardown();
    arm(true);
    return;
  }
  if (folder_only_) return;  // nothing below the root is watched
  FolderNode *node = tree_.root();
  while (!folder.empty()) {
    std::size_t slash = folder.find('/');
    FolderNode *child = tree_.find_child(node, folder.substr(0, slash));
    if (!child) {
      // Not known (yet): reading the deepest known folder again finds it.
      if (node->wd >= 0) enqueue(node, Crawl::verify);
      return;
    }
    node = child;
    folder = slash == std::string_view::npos ? std::string_view() : folder.substr(slash + 1);
  }
  forget_children(node);
  unwatch(node);
  // A folder below an earlier mount still to be looked at keeps the earlier moment.
  if (queue_.empty() && in_flight_ == 0) clock_gettime(CLOCK_REALTIME_COARSE, &mounted_since_);
  enqueue(node, Crawl::remount);
}

void InotifyBackend::report(FolderNode *node) {
  auto epoch = static_cast<std::uint32_t>(sink_.batch_epoch());
  if (node->mark == epoch) return;
  node->mark = epoch;
  sink_.folder_changed(relative_path(node), false);
}

void InotifyBackend::lost(FolderNode *node, int error) {
  sink_.folder_unwatched(relative_path(node), error);
}

void InotifyBackend::report_item(FolderNode *node, const InotifyRecord &e) {
  const std::string &folder = relative_path(node);
  const bool dir = e.mask & IN_ISDIR;
  if (e.mask & IN_MOVED_FROM) {
    // Its arrival, if it comes, makes it a pair; else it moved out.
    item_moves_.left(e.cookie, {folder, std::string(e.name), dir});
    return;
  }
  if (e.mask & IN_MOVED_TO) {
    if (const std::optional<ItemMove> from = item_moves_.arrived(e.cookie))
      sink_.item_renamed(from->folder, from->name, folder, e.name, dir, false);
    else
      sink_.item_changed(folder, e.name, kFSEventStreamEventFlagItemRenamed, dir, false);
    return;
  }
  FSEventStreamEventFlags flags = 0;
  if (e.mask & IN_CREATE) flags |= kFSEventStreamEventFlagItemCreated;
  if (e.mask & IN_DELETE) flags |= kFSEventStreamEventFlagItemRemoved;
  if (e.mask & IN_MODIFY) flags |= kFSEventStreamEventFlagItemModified;
  if (e.mask & IN_ATTRIB) flags |= kFSEventStreamEventFlagItemInodeMetaMod;
  if (flags) sink_.item_changed(folder, e.name, flags, dir, false);
}

void InotifyBackend::report_listing(FolderNode *node, const CrawlResult &r) {
  // A new folder's entries were made after it, whether before its watch was
  // in place or after: either way they are new.
  const std::string folder = relative_path(node);
  for (const std::string *names : {&r.subfolders, &r.files}) {
    const bool dir = names == &r.subfolders;
    for (std::size_t at = 0, end; at < names->size(); at = end + 1) {
      end = names->find('\0', at);
      sink_.item_changed(folder, std::string_view(*names).substr(at, end - at),
                         kFSEventStreamEventFlagItemCreated, dir, false);
    }
  }
}

bool InotifyBackend::excluded(FolderNode *parent, std::string_view name) {
  std::string path = relative_path(parent);
  if (!path.empty()) path += '/';
  path += name;
  return is_excluded(excluded_, path);
}

void InotifyBackend::unsure(FolderNode *node) {
  sink_.events_lost(relative_path(node), Drop::user);
}

const std::string &InotifyBackend::relative_path(const FolderNode *node) {
  rel_.clear();
  FolderTree::append_path(node, rel_);
  return rel_;
}

const std::string &InotifyBackend::absolute_path(const FolderNode *node) {
  abs_ = root_;
  if (node->parent) {
    if (abs_.size() > 1) abs_ += '/';
    FolderTree::append_path(node, abs_);
  }
  return abs_;
}

}  // namespace

std::unique_ptr<Backend> make_inotify_backend(BackendSpec setup, BackendSink &sink) {
  return std::make_unique<InotifyBackend>(std::move(setup), sink);
}

}  // namespace platform::fsevents
