// Helpers for event stream tests: a stream that records what it delivers
// while the test runs its run loop, and file steps by full path. Fresh
// folders are the shared TempDir.
#pragma once

#include <platform/control.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "file_steps.h"
#include "temp_dir.h"

void make_dirs(const std::string &path);
void touch(const std::string &path);

struct Event {
  std::string path;
  FSEventStreamEventFlags flags;
  FSEventStreamEventId id;
};
using Batch = std::vector<Event>;

// A stream on one folder, scheduled on the calling thread's run loop in the
// default mode (or `mode`) and started. Released when it goes.
class Recorder {
 public:
  // `before_start` runs between the stream's creation and its start.
  Recorder(const std::string &path, FSEventStreamCreateFlags flags, double latency = 0.05,
           CFStringRef mode = nullptr,
           const std::function<void(FSEventStreamRef)> &before_start = {});
  // A stream on several folders at once.
  Recorder(const std::vector<std::string> &paths, FSEventStreamCreateFlags flags,
           double latency = 0.05, CFStringRef mode = nullptr,
           const std::function<void(FSEventStreamRef)> &before_start = {});
  ~Recorder();
  Recorder(const Recorder &) = delete;
  Recorder &operator=(const Recorder &) = delete;

  FSEventStreamRef stream() const { return stream_; }
  bool started() const { return started_; }
  const std::vector<Batch> &batches() const { return batches_; }
  std::vector<Event> events() const;
  bool saw(const std::string &path, FSEventStreamEventFlags flags = 0) const;
  void clear() { batches_.clear(); }
  // Runs inside the callback, after the batch is recorded.
  void on_batch(std::function<void(Recorder &)> step) { on_batch_ = std::move(step); }
  // Stops and releases the stream now (also allowed inside on_batch).
  void release();

  // Runs the run loop in `mode` until `done` holds or `seconds` pass.
  bool run_until(const std::function<bool()> &done, double seconds = 10,
                 CFStringRef mode = nullptr);
  bool wait_ready(double seconds = 30);
  bool wait_for(const std::string &path, FSEventStreamEventFlags flags = 0, double seconds = 10) {
    return run_until([&] { return saw(path, flags); }, seconds);
  }
  // Runs the loop for `seconds` whatever happens.
  void run_for(double seconds, CFStringRef mode = nullptr);

 private:
  static void callback(ConstFSEventStreamRef, void *info, size_t count, void *paths,
                       const FSEventStreamEventFlags flags[], const FSEventStreamEventId ids[]);

  FSEventStreamRef stream_ = nullptr;
  bool cf_types_;
  bool started_ = false;
  std::vector<Batch> batches_;
  std::function<void(Recorder &)> on_batch_;
};

// Runs a program of its own (`argv[0]` its path) in a child process as an
// unused user and group (when root), for the per-user kernel limits and
// privileges of someone else. The program starts from a fresh layer whatever
// this process has run: its verdict is what it prints, empty when all was
// well, and it must exit 0.
std::string run_as_another_user(const std::vector<std::string> &argv);

// The same, but as root of a user namespace of its own whose per-user limits
// (names under /proc/sys/user: "max_inotify_watches") are set as given. The
// kernel counts inotify and fanotify use per user of each namespace, so the
// program meets the limit and nothing outside it does. Needs root, or a
// kernel that lets any user make a namespace.
std::string run_in_user_namespace(const std::vector<std::string> &argv,
                                  const std::vector<std::pair<std::string, long>> &limits);

// Open descriptors of this process.
int open_descriptors();
// Resident memory of this process, in KiB.
long resident_kib();
