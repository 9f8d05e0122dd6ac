// --exec: runs the user's command once per settled batch of changes (no
// change for the debounce time), never two at a time. Changes that come
// while it runs make exactly one more run after it; with --restart they stop
// it (SIGTERM to its process group, then SIGKILL after a grace period) and
// start it again.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace dirsentry_cli {

struct RunSettings {
  bool restart = false;
  double debounce = 0.05;  // seconds without a change before a run
  bool clear = false;      // clear the terminal before each run
};

class CommandRunner {
 public:
  // `program` as found by find_program; `args` the whole command, its name first.
  CommandRunner(std::string program, std::vector<std::string> args, const RunSettings &settings);
  ~CommandRunner();
  CommandRunner(const CommandRunner &) = delete;
  CommandRunner &operator=(const CommandRunner &) = delete;

  // A changed path for the next run, with what happened to it.
  void add(std::string_view path, std::uint32_t flags);

  // A run now, with no changed paths (--on-start).
  void run_now();

  // Reaps an ended run, stops one whose restart is due and starts the next
  // once the changes have settled. Called after every wake-up of the loop.
  void step();

  // How long the loop may sleep before step() has work of its own.
  double seconds_to_next_step() const;

  // At exit. With `stop`, a running command is stopped and pending changes
  // are dropped; otherwise pending changes get their run and every run is
  // waited for (a stop signal meanwhile stops it).
  void finish(bool stop);

 private:
  void start();
  void begin_stop();
  // Reaps the command when it has ended (waiting for it with `block`), and
  // forgets a stopped group once its last member is gone.
  void reap(bool block);
  void report_end(int status) const;

  // The batch's paths that still name something, or were there before it:
  // an editor's temporary file, made and renamed away, is no change.
  std::vector<std::string> final_paths();
  // Warns once when runs keep being set off by changes made while the one
  // before was running: most likely the command's own writes.
  void note_trigger();

  std::string program_;
  std::vector<std::string> args_;
  RunSettings settings_;
  pid_t running_ = -1;  // the command's pid, until it is reaped
  pid_t group_ = -1;    // its process group, until every member is gone
  bool stopping_ = false;
  bool killed_ = false;
  double kill_at_ = 0;      // when a stopping command gets SIGKILL
  double last_change_ = 0;  // when the newest pending path came
  double ended_at_ = -1e9;  // when the last run ended
  std::vector<std::string> pending_;
  std::unordered_map<std::string, std::uint32_t> pending_flags_;
  bool batch_during_run_ = false;  // every pending path came while a run was going
  int self_triggered_ = 0;         // runs in a row set off that way
  bool warned_self_ = false;
};

}  // namespace dirsentry_cli
