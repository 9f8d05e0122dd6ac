/*
 * Starts the program under test as a child with a chosen environment, user and limits, and gathers
 * what it prints for the tests to search. The constructor prepares strings and arrays before the
 * fork, so that the child only makes system calls and then execs, or exits with 127. In the
 * parent, waiting means looping in read_until, which has read_available append to the two buffers
 * until a condition holds. wait_exit drains the pipes before it reaps the child; the destructor
 * kills a child not yet reaped.
 */
#include "program_run.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string_view>

extern char **environ;

namespace {

// Both for the child between fork and exec, so neither allocates.
bool write_whole(const char *path, std::string_view text) {
  // The kernel takes an id map in a single write, so a short write is a failure and is not
  // continued.
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return written;
}

void tell(std::string_view text) { (void)!write(STDERR_FILENO, text.data(), text.size()); }

double now_seconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

ProgramRun::ProgramRun(const std::vector<std::string> &args, const RunSettings &settings) {
  std::vector<std::string> env_text;
  // The runner's own DIRSENTRY_ variables are dropped, so that only those in the settings reach
  // the program.
  for (char **e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "DIRSENTRY_", 10) != 0) env_text.emplace_back(*e);
  for (const auto &[name, value] : settings.env) env_text.push_back(name + "=" + value);
  std::vector<char *> argv;
  std::string program = DIRSENTRY_PROGRAM;
  argv.push_back(program.data());
  std::vector<std::string> args_copy = args;
  for (std::string &a : args_copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Filled once env_text is complete: growing that vector could move the strings these pointers
  // refer to.
  std::vector<char *> envp;
  for (std::string &e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  uid_t user = settings.as_user != 0 ? settings.as_user : settings.as_nobody ? 65534 : 0;
  // Only root can change user; otherwise the program runs as the current one.
  bool drop = user != 0 && geteuid() == 0;
  // Soft and hard limit alike, so an unprivileged program cannot raise it again.
  rlimit files{static_cast<rlim_t>(settings.open_files), static_cast<rlim_t>(settings.open_files)};
  // The user maps to itself in the namespace; it holds the namespace's
  // capabilities only until the exec, long enough to set its limits.
  const bool own_namespace = !settings.namespace_limits.empty();
  const uid_t run_uid = drop ? user : geteuid();
  const gid_t run_gid = drop ? user : getegid();
  const std::string uid_map = std::to_string(run_uid) + " " + std::to_string(run_uid) + " 1\n";
  // The child writes "deny" to setgroups before this map, since the kernel refuses a group map
  // from an unprivileged process otherwise.
  const std::string gid_map = std::to_string(run_gid) + " " + std::to_string(run_gid) + " 1\n";
  std::vector<std::pair<std::string, std::string>> limits;
  for (const auto &[name, value] : settings.namespace_limits)
    limits.emplace_back("/proc/sys/user/" + name, std::to_string(value) + "\n");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int out = out_pipe[1];
    // Opened with the runner's rights and from its folder, before the changes below. The file must
    // exist, as there is no O_CREAT.
    if (!settings.out_file.empty()) out = open(settings.out_file.c_str(), O_WRONLY | O_APPEND);
    if (out < 0) _exit(127);
    dup2(out, STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    // Only the standard streams, as from a shell: what the test runner left
    // open would count against a limit on descriptors.
    close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
    if (!settings.working_folder.empty() && chdir(settings.working_folder.c_str()) != 0) _exit(127);
    // The user goes last: after setuid the process may no longer change its groups.
    if (drop && (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0)) _exit(127);
    // A process that changed user is not dumpable, which leaves its own
    // /proc/self files to root; the maps are its to write.
    if (own_namespace && (prctl(PR_SET_DUMPABLE, 1) != 0 || unshare(CLONE_NEWUSER) != 0 ||
                          !write_whole("/proc/self/setgroups", "deny") ||
                          !write_whole("/proc/self/uid_map", uid_map) ||
                          !write_whole("/proc/self/gid_map", gid_map))) {
      tell("test: cannot make a user namespace\n");
      _exit(127);
    }
    // Must follow the unshare: before it, the same paths would set the limits of the runner's own
    // namespace.
    for (const auto &[path, value] : limits)
      if (!write_whole(path.c_str(), value)) {
        tell("test: cannot set a limit of the user namespace\n");
        _exit(127);
      }
    // Last, because inherited descriptors stay open until the exec and could leave no number free
    // under a limit such as 6 for the files opened above.
    if (settings.open_files != 0 && setrlimit(RLIMIT_NOFILE, &files) != 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // While the parent held a writing end, its reads would never see the end of the output.
  close(out_pipe[1]);
  close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
}

ProgramRun::~ProgramRun() {
  if (!reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

void ProgramRun::read_available(int timeout_ms) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  // A timeout or an interrupted poll just returns; read_until looks at the clock again.
  if (poll(fds, 2, timeout_ms) <= 0) return;
  int *owners[2] = {&out_fd_, &err_fd_};
  std::string *sinks[2] = {&out_, &err_};
  for (int i = 0; i < 2; ++i) {
    // poll skips a negative descriptor, so a pipe already closed needs no special case.
    if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char buffer[65536];
    ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      sinks[i]->append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      close(*owners[i]);
      *owners[i] = -1;
    }
  }
}

bool ProgramRun::read_until(const std::function<bool()> &done, double seconds) {
  double deadline = now_seconds() + seconds;
  while (!done()) {
    if (out_fd_ < 0 && err_fd_ < 0) return false;
    double left = deadline - now_seconds();
    if (left <= 0) return false;
    // Rounded up: with 0.4 ms left the cast gives 0, and poll would return at once and spin.
    read_available(static_cast<int>(left * 1000) + 1);
  }
  return true;
}

// Searches from the start of the output, so text that arrived before the call counts.
bool ProgramRun::wait_for_out(const std::string &text, double seconds) {
  return read_until([&] { return out_.find(text) != std::string::npos; }, seconds);
}

bool ProgramRun::wait_until_watching(double seconds) {
  return read_until([&] { return err_.find("watching ") != std::string::npos; }, seconds);
}

std::optional<int> ProgramRun::wait_exit(double seconds) {
  // Never satisfied, so it reads until both pipes close or time runs out; a child blocked on a
  // full pipe could not exit.
  read_until([] { return false; }, seconds);
  // A fresh deadline: with the default 10 seconds a call can last about 20.
  double deadline = now_seconds() + seconds;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (now_seconds() > deadline) return std::nullopt;
    usleep(10000);
  }
  reaped_ = true;
  // A child ended by a signal gives nothing, yet is reaped, so the destructor leaves its pid
  // alone.
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

// Not to be used after wait_exit has reaped the child, when the pid may belong to another process.
void ProgramRun::signal(int sig) { kill(pid_, sig); }

void ProgramRun::stop_reading_out() {
  if (out_fd_ >= 0) close(out_fd_);
  out_fd_ = -1;
}

int run_to_end(const std::vector<std::string> &args, std::string &out, std::string &err,
               const RunSettings &settings) {
  ProgramRun run(args, settings);
  std::optional<int> status = run.wait_exit();
  out = run.out();
  err = run.err();
  // Also -1 when a signal ended the program; out and err then hold what was read so far.
  return status.value_or(-1);
}
