// The catch-up of the gap a restart leaves: which kept trees a scan can
// soundly reconstruct it for, and the scan's run, its changes recorded by
// the recording loop while live recording goes on. A tree's gap is kept
// (clients told to rescan, as for any gap) when the wall clock went back
// across it, when its file system was replaced or mounted elsewhere (the
// journal holds each kept path's file-system identity), when that file
// system's times cannot be trusted, or when the scan does not finish.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "catch_up_progress.h"
#include "catch_up_scan.h"
#include "journal_store.h"
#include "recording_loop.h"

namespace service {

struct CatchUpTree {
  std::string path;            // absolute, links resolved
  std::int64_t margin_ns = 0;  // the granularity of its file system's times, and then some
};

struct CatchUpPlan {
  std::int64_t last_recorded_ns = 0;  // where the scan's window begins
  std::vector<CatchUpTree> trees;     // empty: nothing to scan, the gap is kept
  // Gaps whose scans a stop cut short: this scan's window reaches back over
  // them, and closes them too, for the trees each was to be scanned for.
  std::vector<GapRecord> unfinished;
};

// Decides for each kept path, logging why a gap is kept, and records each
// path's file system in the journal for the next start. Runs once the marks
// are in place, before the gap is marked; `take_over` (at a start) takes up
// the gaps left being scanned.
CatchUpPlan plan_catch_up(JournalStore &store, const std::vector<std::string> &keep,
                          bool take_over);

// Scans the plan's trees for the gap `gap`, which ended at `resumed_ns`, and
// closes it: reconstructed for the trees scanned whole, else kept. Logs the
// outcome; `progress` ends when it is over. Runs on a thread of its own.
void run_catch_up(const CatchUpPlan &plan, std::uint64_t gap, std::int64_t resumed_ns,
                  const std::vector<ItemIdentity> &excluded, RecordingLoop &loop,
                  CatchUpProgress &progress, const std::atomic<bool> &stop);

// Every gap after which recording begins again (a start, room on a full
// disk) marked and, where it soundly can be, scanned: one scan after another
// on a thread of its own.
class CatchUpRunner {
 public:
  CatchUpRunner(std::vector<std::string> keep, RecordingLoop &loop, CatchUpProgress &progress)
      : keep_(std::move(keep)), loop_(loop), progress_(progress) {}
  ~CatchUpRunner() { stop(); }

  // On the journal's writer thread, as recording begins again: plans, marks
  // the gap, and queues its scan.
  AppendResult mark_gap(JournalStore &store);
  // Runs the scans, leaving out `own` items (the service's files).
  void start(std::vector<ItemIdentity> own);
  void stop();

 private:
  struct Pending {
    CatchUpPlan plan;
    std::uint64_t gap;
    std::int64_t resumed_ns;
  };
  void run();

  const std::vector<std::string> keep_;
  RecordingLoop &loop_;
  CatchUpProgress &progress_;
  std::vector<ItemIdentity> own_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<Pending> queue_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  bool started_ = false;  // the first gap (the start's) is marked
};

}  // namespace service
