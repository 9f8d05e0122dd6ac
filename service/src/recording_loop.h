// The service's main thread: reads what the kernel reports, records it in
// batches, and runs the writes other threads ask for (purges).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "change_recorder.h"
#include "journal_store.h"

namespace service {

class RecordingLoop {
 public:
  RecordingLoop(JournalStore &store, ChangeRecorder &recorder);
  ~RecordingLoop();

  // Until SIGTERM or SIGINT (blocked by the caller before any thread
  // starts); what was read by then is recorded. False when it could not run.
  bool run();
  // From any thread: forgets history up to `id`, once the loop gets to it;
  // false when that failed or did not happen by the deadline.
  bool purge_through(std::uint64_t id);
  // From any thread: true once what the kernel had reported when it was
  // called is in the journal, with every id given out before the call on
  // disk (or recording is paused); false when the loop ended first or did
  // not get to it by the deadline.
  bool catch_up();
  // From any thread: runs `work` on the journal once the loop gets to it,
  // after what was read by then; its result, or false once the loop ended.
  bool run_on_writer(std::function<bool(JournalStore &)> work);
  // Before run(): changes go unrecorded until a gap can be written (the disk
  // was full when the service started).
  void start_paused() { paused_ = true; }
  // Before run(): how the gap is marked when recording begins again after a
  // full disk (by default, one nothing reconstructs).
  void mark_gaps_with(std::function<AppendResult(JournalStore &)> mark) {
    mark_gap_ = std::move(mark);
  }
  // From any thread: false while changes go unrecorded.
  bool recording() const { return !paused_.load(); }

 private:
  void flush();
  void read_changes(pid_t self);
  void serve_requests(pid_t self);
  void finish_requests();

  JournalStore &store_;
  ChangeRecorder &recorder_;
  std::vector<Change> pending_;
  std::atomic<bool> paused_{false};  // the disk was full (or failing): changes go unrecorded
  int wake_fd_ = -1;
  std::mutex mutex_;
  std::condition_variable done_;
  std::optional<std::uint64_t> purge_;
  std::uint64_t purge_round_ = 0;
  bool purge_ok_ = false;
  std::uint64_t catch_up_asked_ = 0, catch_up_done_ = 0;
  std::function<bool(JournalStore &)> work_;
  std::function<AppendResult(JournalStore &)> mark_gap_;
  std::uint64_t work_round_ = 0;
  bool work_ok_ = false;
  bool ended_ = false;
};

}  // namespace service
