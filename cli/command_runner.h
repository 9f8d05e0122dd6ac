// --exec: runs the user's command once per settled batch of changes, never
// two at a time. Changes that come while it runs make exactly one more run
// after it; with --restart they stop it (SIGTERM to its process group, then
// SIGKILL after a grace period) and start it again.
#pragma once

#include <sys/types.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace dirsentry_cli {

class CommandRunner {
 public:
  // `program` as found by find_program; `args` the whole command, its name first.
  CommandRunner(std::string program, std::vector<std::string> args, bool restart);
  ~CommandRunner();
  CommandRunner(const CommandRunner &) = delete;
  CommandRunner &operator=(const CommandRunner &) = delete;

  // A changed path for the next run.
  void add(std::string_view path);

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

  std::string program_;
  std::vector<std::string> args_;
  bool restart_;
  pid_t running_ = -1;  // the command's pid, until it is reaped
  pid_t group_ = -1;    // its process group, until every member is gone
  bool stopping_ = false;
  bool killed_ = false;
  double kill_at_ = 0;      // when a stopping command gets SIGKILL
  double last_change_ = 0;  // when the newest pending path came
  std::vector<std::string> pending_;
  std::unordered_set<std::string> pending_set_;
};

}  // namespace dirsentry_cli
