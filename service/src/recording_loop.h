// The service's main thread: reads what the kernel reports, records it in
// batches, and runs the writes other threads ask for (purges).
#pragma once

#include <condition_variable>
#include <cstdint>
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
  // From any thread: forgets history up to `id`, once the loop gets to it.
  bool purge_through(std::uint64_t id);

 private:
  void flush();
  void take_purge();

  JournalStore &store_;
  ChangeRecorder &recorder_;
  std::vector<Change> pending_;
  bool paused_ = false;  // the disk was full (or failing): changes go unrecorded
  int wake_fd_ = -1;
  std::mutex mutex_;
  std::condition_variable purged_;
  std::optional<std::uint64_t> purge_;
  std::uint64_t purge_round_ = 0;
  bool purge_ok_ = false;
};

}  // namespace service
