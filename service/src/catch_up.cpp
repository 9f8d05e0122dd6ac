/*
 * Turns a stretch without recording into a scan job and runs it. CatchUpRunner::mark_gap plans on
 * the journal's writer thread, marks the gap in the store and queues the plan. The runner's own
 * thread then takes plans one at a time, scans their trees and passes changes and gap closings
 * back through the recording loop. The queue and the stop flag are what the two threads share,
 * under one mutex, though running scans read the flag without it.
 */
#include "catch_up.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>

#include "event_ids.h"
#include "gap_records.h"
#include "service_log.h"
#include "sqlite_statement.h"

namespace service {
namespace {

// Two ticks of the coarsest kernel clock (100 Hz) that stamps times.
constexpr std::int64_t kTickNs = 20'000'000;
// A file system that keeps whole seconds (two, for some) gets this more.
constexpr std::int64_t kCoarseNs = 2'000'000'000;

struct UntrustedTimes {
  std::int64_t type;
  const char *name;
};

// File systems whose times a catch-up scan cannot go by: set by another
// machine's clock (network), by a program (user space), or with no change
// time of their own, or too coarse (FAT, exFAT, NTFS, HFS); an overlay's
// lower layers change without its times.
constexpr UntrustedTimes kUntrusted[] = {
    {MSDOS_SUPER_MAGIC, "vfat"},
    {0x2011BAB0, "exfat"},
    {0x5346544e, "ntfs"},
    {0x4244, "hfs"},
    {0x482b, "hfsplus"},
    {NFS_SUPER_MAGIC, "nfs"},
    {SMB_SUPER_MAGIC, "smb"},
    {static_cast<std::int64_t>(0xFF534D42), "cifs"},
    {static_cast<std::int64_t>(0xFE534D42), "smb2"},
    {V9FS_MAGIC, "9p"},
    {CEPH_SUPER_MAGIC, "ceph"},
    {AFS_SUPER_MAGIC, "afs"},
    {AFS_FS_MAGIC, "afs"},
    {CODA_SUPER_MAGIC, "coda"},
    {FUSE_SUPER_MAGIC, "fuse"},
    {OVERLAYFS_SUPER_MAGIC, "overlay"},
};

// Null means the times can be used; a name goes into the log line that says why the gap is kept.
const char *untrusted_name(std::int64_t type) {
  for (const UntrustedTimes &fs : kUntrusted)
    if (fs.type == type) return fs.name;
  return nullptr;
}

// On failure errno is still that of the failing call, and plan_catch_up prints it, so nothing that
// may change errno belongs in between.
bool identity_of(const std::string &path, FileSystemIdentity &identity) {
  struct statfs fs;
  struct stat st;
  if (statfs(path.c_str(), &fs) != 0 || stat(path.c_str(), &st) != 0) return false;
  identity.fsid.assign(reinterpret_cast<const char *>(&fs.f_fsid), sizeof fs.f_fsid);
  identity.device = static_cast<std::int64_t>(st.st_dev);
  // f_type is unsigned in meaning; some magic numbers need all 32 bits.
  identity.type = static_cast<std::int64_t>(static_cast<std::uint32_t>(fs.f_type));
  return true;
}

// A file system that keeps only whole seconds leaves every nanosecond field
// zero; any other leaves one of the folder's times with some.
std::int64_t margin_for(const std::string &path) {
  struct statx st;
  constexpr unsigned kTimes = STATX_ATIME | STATX_MTIME | STATX_CTIME | STATX_BTIME;
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, kTimes, &st) != 0) return kCoarseNs;
  // One non-zero nanosecond field proves fine times. All zero by chance only widens the window to
  // 2.02 s, which may report too much but misses nothing. The birth time counts only where the
  // mask says it was filled in.
  const bool fine = st.stx_atime.tv_nsec != 0 || st.stx_mtime.tv_nsec != 0 ||
                    st.stx_ctime.tv_nsec != 0 ||
                    ((st.stx_mask & STATX_BTIME) && st.stx_btime.tv_nsec != 0);
  return fine ? kTickNs : kCoarseNs + kTickNs;
}

// For the log, cut to tenths and not rounded: 12'990'000'000 ns gives "12.9".
std::string seconds(std::int64_t ns) {
  return std::to_string(ns / 1'000'000'000) + "." + std::to_string(ns / 100'000'000 % 10);
}

}  // namespace

CatchUpPlan plan_catch_up(JournalStore &store, const std::vector<std::string> &keep,
                          bool take_over) {
  CatchUpPlan plan;
  plan.last_recorded_ns = store.last_recorded_time();
  const std::int64_t now = realtime_ns();
  const bool recorded_before = plan.last_recorded_ns != 0;
  // Judged against the journal's own last time, before unfinished gaps move it back below.
  const bool clock_back = recorded_before && now < plan.last_recorded_ns;
  if (clock_back)
    log_line(
        "journal: the clock is behind the last change recorded; history before now is "
        "incomplete");
  sqlite3 *db = store.database();
  std::vector<GapRecord> gaps;
  // Only at a start: later on, a gap in the scanning state may be one this process has queued
  // itself.
  if (take_over && recorded_before && !clock_back && read_gaps_after(db, 0, gaps))
    for (GapRecord &gap : gaps)
      if (gap.state == GapState::scanning) {
        // One window has to span all the gaps taken up: with the last change at 500 s and an
        // unfinished gap from 300 s, it begins at 300 s.
        plan.last_recorded_ns = std::min(plan.last_recorded_ns, gap.from_time);
        plan.unfinished.push_back(std::move(gap));
      }
  // Without the transaction the plan is still made; only the identities go unsaved.
  const bool writing = execute(db, "BEGIN IMMEDIATE") == SQLITE_OK;
  for (const std::string &path : keep) {
    char real[PATH_MAX];
    FileSystemIdentity now_there, before;
    if (!realpath(path.c_str(), real) || !identity_of(real, now_there)) {
      log_line("journal: " + path + ": " + std::strerror(errno) + "; no catch-up scan");
      continue;
    }
    // Read before the save below, which would otherwise make every path match itself.
    const bool known = read_kept_file_system(db, real, before);
    if (writing) save_kept_file_system(db, real, now_there);
    // Comes after the save, so that even a first start leaves an identity to compare with next
    // time.
    if (!recorded_before || clock_back) continue;
    std::string why;
    if (!known)
      why = "its file system was not known to the journal";
    else if (!(before == now_there))
      why = "its file system was replaced or mounted elsewhere";
    else if (const char *name = untrusted_name(now_there.type))
      why = std::string("its file system's times cannot be trusted (") + name + ")";
    if (!why.empty()) {
      log_line("journal: " + std::string(real) + ": " + why +
               "; history before now is incomplete there");
      continue;
    }
    plan.trees.push_back({real, margin_for(real)});
  }
  // A commit that fails can leave the transaction open, which would block the next BEGIN on this
  // connection.
  if (writing && execute(db, "COMMIT") != SQLITE_OK) execute(db, "ROLLBACK");
  return plan;
}

void run_catch_up(const CatchUpPlan &plan, std::uint64_t gap, std::int64_t resumed_ns,
                  const std::vector<ItemIdentity> &excluded, RecordingLoop &loop,
                  CatchUpProgress &progress, const std::atomic<bool> &stop) {
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::string> covered;
  CatchUpCount count;
  for (const CatchUpTree &tree : plan.trees) {
    // Widened at both ends: a gap from 100 s to 130 s with a 20 ms margin is scanned as 99.98 s to
    // 130.02 s.
    const CatchUpWindow window{plan.last_recorded_ns - tree.margin_ns, resumed_ns + tree.margin_ns};
    std::string error;
    // A false return makes the scan of this tree fail, so a tree with unrecorded changes is never
    // counted as covered.
    const CatchUpSink sink = [&](std::vector<Change> &&batch) {
      return loop.run_on_writer(
          [&](JournalStore &store) { return store.append(batch) == AppendResult::recorded; });
    };
    if (catch_up_scan(tree.path, window, excluded, sink, stop, count, error))
      covered.push_back(tree.path);
    else
      log_line("journal: catch-up scan of " + error + "; history before now is incomplete there");
  }
  const auto close = [&](JournalStore &store, std::uint64_t id,
                         const std::vector<std::string> &trees) {
    const GapState state = trees.empty() ? GapState::kept : GapState::reconstructed;
    return store.close_gap(id, state, trees) == AppendResult::recorded;
  };
  const bool closed = loop.run_on_writer([&](JournalStore &store) {
    bool ok = true;
    // An earlier gap is closed only for trees it was marked with and that were scanned now: marked
    // for /a and /b, with /b and /c covered, it is reconstructed for /b alone.
    for (const GapRecord &earlier : plan.unfinished) {
      std::vector<std::string> both;
      for (const std::string &tree : covered)
        if (std::find(earlier.trees.begin(), earlier.trees.end(), tree) != earlier.trees.end())
          both.push_back(tree);
      // The call stands before "&& ok" so that one failed close does not skip the rest.
      ok = close(store, earlier.id, both) && ok;
    }
    return close(store, gap, covered) && ok;
  });
  // After the close, so that a waiting history request wakes to its result, and even when that
  // failed, so that none waits in vain.
  progress.end(gap);
  if (!closed || covered.empty()) return;
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::string trees;
  for (const std::string &tree : covered) trees += " " + tree;
  log_line("journal: the gap from " + seconds(plan.last_recorded_ns) + " to " +
           seconds(resumed_ns) + " is reconstructed for" + trees + ": " +
           std::to_string(count.changes) + " changes and " + std::to_string(count.rescans) +
           " folders to rescan, from " + std::to_string(count.items) + " items in " +
           std::to_string(static_cast<int>(took * 1000)) + " ms");
}

AppendResult CatchUpRunner::mark_gap(JournalStore &store) {
  CatchUpPlan plan = plan_catch_up(store, keep_, !started_);
  const bool scanning = !plan.trees.empty();
  std::vector<std::string> trees;
  for (const CatchUpTree &tree : plan.trees) trees.push_back(tree.path);
  const AppendResult result =
      store.mark_gap(scanning ? GapState::scanning : GapState::kept, std::move(trees));
  // Stays false when marking fails, so the next attempt still takes up the unfinished gaps.
  if (result == AppendResult::recorded) started_ = true;
  if (result != AppendResult::recorded || !scanning) return result;
  // The gap just marked is the latest id; anything appended in between would give the wrong one.
  const std::uint64_t gap = store.state().latest_id;
  // Before the push: the runner could otherwise end this gap before it had begun, leaving it under
  // way for good.
  progress_.begin(gap);
  std::lock_guard lock(mutex_);
  queue_.push_back({std::move(plan), gap, realtime_ns()});
  queued_.notify_one();
  return result;
}

void CatchUpRunner::start(std::vector<ItemIdentity> own) {
  // Set before the thread exists, since run() reads it without the lock.
  own_ = std::move(own);
  thread_ = std::thread([this] { run(); });
}

void CatchUpRunner::stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    queued_.notify_one();
  }
  // Not joinable when never started or already stopped, so the destructor may call this again.
  if (thread_.joinable()) thread_.join();
}

void CatchUpRunner::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    queued_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    // Scans still queued are dropped here.
    if (stop_) return;
    const Pending next = std::move(queue_.front());
    queue_.pop_front();
    // A scan can be long, and mark_gap needs this mutex on the writer thread, which the scan
    // itself relies on to record its changes.
    lock.unlock();
    run_catch_up(next.plan, next.gap, next.resumed_ns, own_, loop_, progress_, stop_);
    lock.lock();
  }
}

}  // namespace service
