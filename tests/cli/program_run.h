// The dirsentry program, run for real as a child process with its standard
// output and error read through pipes.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

struct RunSettings {
  std::vector<std::pair<std::string, std::string>> env;  // added to a clean copy
  bool as_nobody = false;                                // drop to uid/gid 65534 when root
  uid_t as_user = 0;    // when root and not 0, run as this uid (and the same gid) instead
  long open_files = 0;  // when not 0, the child's limit on open descriptors
  std::string working_folder = {};  // where it starts, if not here
  std::string out_file = {};        // standard output written there (e.g. /dev/full), not read back
  // When not empty, it runs in a user namespace of its own, as the same user,
  // under these per-user limits of that namespace ("max_inotify_watches", as
  // under /proc/sys/user): the kernel counts inotify and fanotify use per user
  // of each namespace, so a limit lowered there holds for this run alone.
  std::vector<std::pair<std::string, long>> namespace_limits = {};
};

class ProgramRun {
 public:
  explicit ProgramRun(const std::vector<std::string> &args, const RunSettings &settings = {});
  ~ProgramRun();
  ProgramRun(const ProgramRun &) = delete;
  ProgramRun &operator=(const ProgramRun &) = delete;

  pid_t pid() const { return pid_; }
  const std::string &out() const { return out_; }
  const std::string &err() const { return err_; }

  // Reads until `done` holds for what has been read (true), or until the hang
  // guard runs out or both pipes close (false).
  bool read_until(const std::function<bool()> &done, double seconds = 10.0);
  bool wait_for_out(const std::string &text, double seconds = 10.0);
  // Waits for the "watching ..." start-up line.
  bool wait_until_watching(double seconds = 10.0);
  // Closes the reading end of standard output: the reader goes away.
  void stop_reading_out();

  // Reads to the end and reaps the child: its exit status, or nothing when
  // it did not exit normally within the hang guard.
  std::optional<int> wait_exit(double seconds = 10.0);
  void signal(int sig);

 private:
  void read_available(int timeout_ms);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
  std::string out_;
  std::string err_;
};

// Runs to the end and returns the status (-1 when it did not end in time).
int run_to_end(const std::vector<std::string> &args, std::string &out, std::string &err,
               const RunSettings &settings = {});
