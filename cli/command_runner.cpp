#include "command_runner.h"

#include <platform/CoreFoundation.h>
#include <platform/FSEvents.h>
#include <platform/control.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "failure.h"
#include "monotonic_clock.h"
#include "stop_signals.h"
#include "text_escape.h"

extern char **environ;

namespace dirsentry_cli {
namespace {

// Runs in a row set off only by changes made during the run before, after
// which the command is most likely changing what it watches.
constexpr int kSelfTriggeredWarning = 3;
// How long after a run ends its own last writes may still be on their way.
constexpr double kOwnChangeLag = 0.1;
// How long a stopped command has to end after SIGTERM before SIGKILL.
constexpr double kGrace = 3.0;
// How often a stopped group is looked at once its leader has ended: its other
// members send no SIGCHLD of their own.
constexpr double kGroupPoll = 0.05;
// The environment variable stays well inside the kernel's limit on one
// string (128 KiB); standard input always has every path.
constexpr size_t kMaxChangedVariable = 64 * 1024;
constexpr const char kChangedVariable[] = "DIRSENTRY_CHANGED";
constexpr const char kTruncatedVariable[] = "DIRSENTRY_CHANGED_TRUNCATED";

CFRunLoopRef s_loop = nullptr;

void on_child(int) {
  CFRunLoopStop(s_loop);  // safe in a signal handler: the loop looks at its children
}

void watch_children() {
  s_loop = CFRunLoopGetCurrent();
  struct sigaction action {};
  action.sa_handler = on_child;
  action.sa_flags = SA_NOCLDSTOP | SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGCHLD, &action, nullptr);
}

bool is_changed_variable(const char *entry) {
  for (const char *name : {kChangedVariable, kTruncatedVariable}) {
    size_t length = std::strlen(name);
    if (std::strncmp(entry, name, length) == 0 && entry[length] == '=') return true;
  }
  return false;
}

// The paths one per line, escaped as plain output escapes them, so that a
// newline in a name cannot split it; false when they do not all fit.
bool changed_lines(const std::vector<std::string> &paths, std::string &out) {
  for (const std::string &path : paths) {
    std::string line;
    append_plain_escaped(line, path);
    if (out.size() + line.size() + 1 > kMaxChangedVariable) return false;
    if (!out.empty()) out += '\n';
    out += line;
  }
  return true;
}

// A file in memory that holds the paths, each ended by a NUL byte: the
// command reads it at its own pace, and a command that never reads cannot
// block the watcher.
int changed_paths_file(const std::vector<std::string> &paths) {
  int fd = memfd_create("dirsentry-changed", MFD_CLOEXEC);
  if (fd < 0) return -1;
  std::string all;
  for (const std::string &path : paths) all.append(path.data(), path.size() + 1);
  for (size_t done = 0; done < all.size();) {
    ssize_t n = write(fd, all.data() + done, all.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  lseek(fd, 0, SEEK_SET);
  return fd;
}

}  // namespace

CommandRunner::CommandRunner(std::string program, std::vector<std::string> args,
                             const RunSettings &settings)
    : program_(std::move(program)), args_(std::move(args)), settings_(settings) {
  watch_children();
}

CommandRunner::~CommandRunner() { finish(true); }

void CommandRunner::add(std::string_view path, std::uint32_t flags) {
  last_change_ = monotonic_seconds();
  const bool during_run = group_ >= 0 || last_change_ - ended_at_ < kOwnChangeLag;
  batch_during_run_ = (pending_.empty() || batch_during_run_) && during_run;
  auto [at, fresh] = pending_flags_.try_emplace(std::string(path), 0);
  at->second |= flags;
  if (fresh) pending_.push_back(at->first);
}

void CommandRunner::run_now() {
  if (group_ < 0) start();
}

void CommandRunner::step() {
  reap(false);
  double now = monotonic_seconds();
  if (stopping_ && !killed_ && now >= kill_at_) {
    kill(-group_, SIGKILL);
    killed_ = true;
  }
  if (pending_.empty() || now - last_change_ < settings_.debounce) return;
  if (group_ < 0)
    start();
  else if (settings_.restart && !stopping_)
    begin_stop();
}

double CommandRunner::seconds_to_next_step() const {
  double now = monotonic_seconds();
  double wait = 1e9;
  if (!pending_.empty()) wait = std::max(0.0, last_change_ + settings_.debounce - now);
  if (stopping_ && !killed_) wait = std::min(wait, std::max(0.0, kill_at_ - now));
  if (group_ >= 0 && running_ < 0) wait = std::min(wait, kGroupPoll);
  return wait;
}

void CommandRunner::finish(bool stop) {
  for (;;) {
    stop = stop || stop_requested();
    if (stop && group_ >= 0 && !stopping_) begin_stop();
    if (stop) pending_.clear(), pending_flags_.clear();
    if (group_ < 0 && !pending_.empty()) start();
    if (group_ < 0 && pending_.empty()) return;
    if (running_ >= 0 && !stopping_) {
      reap(true);  // a stop signal ends the wait with EINTR
      continue;
    }
    // Stopping, or the leader gone and the rest of its group not yet.
    double now = monotonic_seconds();
    if (stopping_ && !killed_ && now >= kill_at_) {
      kill(-group_, SIGKILL);
      killed_ = true;
    }
    usleep(10000);
    reap(false);
  }
}

std::vector<std::string> CommandRunner::final_paths() {
  std::vector<std::string> paths;
  for (std::string &path : pending_) {
    struct stat st;
    const bool made_and_gone = (pending_flags_[path] & kFSEventStreamEventFlagItemCreated) &&
                               lstat(path.c_str(), &st) != 0 && errno == ENOENT;
    if (!made_and_gone) paths.push_back(std::move(path));
  }
  pending_.clear();
  pending_flags_.clear();
  return paths;
}

void CommandRunner::note_trigger() {
  self_triggered_ = batch_during_run_ ? self_triggered_ + 1 : 0;
  batch_during_run_ = false;
  if (self_triggered_ < kSelfTriggeredWarning || warned_self_) return;
  warned_self_ = true;
  write_message("warning: the last " + std::to_string(kSelfTriggeredWarning) + " runs of " +
                quoted(args_[0]) +
                " were each set off by changes made while the one before ran: if the command "
                "writes into what is watched, --exclude what it writes");
}

void CommandRunner::start() {
  const bool for_changes = !pending_.empty();
  std::vector<std::string> paths = final_paths();
  // Nothing that is still there changed.
  if (for_changes && paths.empty()) return;
  if (for_changes) note_trigger();
  if (settings_.clear && isatty(STDOUT_FILENO)) {
    // Home, clear the screen, and the scrollback too.
    static constexpr char kClear[] = "\033[H\033[2J\033[3J";
    // A terminal that cannot be cleared still gets its run.
    [[maybe_unused]] ssize_t written = write(STDOUT_FILENO, kClear, sizeof kClear - 1);
  }

  std::vector<std::string> env_storage;
  std::string lines;
  bool complete = changed_lines(paths, lines);
  env_storage.push_back(std::string(kChangedVariable) + "=" + lines);
  if (!complete) env_storage.push_back(std::string(kTruncatedVariable) + "=1");
  std::vector<char *> env;
  for (char **entry = environ; *entry; ++entry)
    if (!is_changed_variable(*entry)) env.push_back(*entry);
  for (std::string &entry : env_storage) env.push_back(entry.data());
  env.push_back(nullptr);
  std::vector<char *> argv;
  for (std::string &arg : args_) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int input = changed_paths_file(paths);
  if (input < 0) {
    write_message(std::string("cannot hand the changed paths to the command: ") +
                  std::strerror(errno));
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that a stop reaches whatever it started; the
  // signals this program handles or ignores back to their defaults.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int error = posix_spawn(&pid, program_.c_str(), &actions, &attr, argv.data(), env.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  close(input);
  if (error != 0) {
    write_message("cannot run " + quoted(args_[0]) + ": " + std::strerror(error));
    return;
  }
  running_ = group_ = pid;
  stopping_ = killed_ = false;
  // What the command changes itself sets off no run, where the backend
  // can tell who made a change.
  platform_set_own_process_group(group_);
}

void CommandRunner::begin_stop() {
  stopping_ = true;
  killed_ = false;
  kill_at_ = monotonic_seconds() + kGrace;
  kill(-group_, SIGTERM);
}

void CommandRunner::reap(bool block) {
  if (running_ >= 0) {
    int status = 0;
    pid_t done = waitpid(running_, &status, block ? 0 : WNOHANG);
    if (done == running_) {
      running_ = -1;
      ended_at_ = monotonic_seconds();
      report_end(status);
    } else if (done < 0 && errno == ECHILD) {
      running_ = -1;
    }
  }
  if (running_ < 0 && group_ >= 0) {
    // A command that ends on its own may leave helpers behind; a stopped
    // one's group is gone only when all of it is.
    if (!stopping_ || kill(-group_, 0) != 0) {
      platform_set_own_process_group(0);
      group_ = -1;
      stopping_ = killed_ = false;
    }
  }
}

void CommandRunner::report_end(int status) const {
  std::string name = quoted(args_[0]);
  if (WIFEXITED(status))
    write_message("command " + name + " exited with status " + std::to_string(WEXITSTATUS(status)));
  else if (WIFSIGNALED(status))
    write_message("command " + name + " ended by signal " + std::to_string(WTERMSIG(status)) +
                  " (" + strsignal(WTERMSIG(status)) + ")");
}

}  // namespace dirsentry_cli
