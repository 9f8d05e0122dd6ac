/*
 * Runs dirsentryd as a child process, waits for it to answer on its socket, and ends it with
 * SIGTERM or SIGKILL. `pid_` ties these steps together: it is positive while a child is left to
 * reap and -1 otherwise. The free functions work from a socket path alone and open a new
 * connection for each read, so they hold nothing across a restart.
 */
#include "journal_daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Polls because waitpid has no timeout. True means the child is reaped and `status` is filled in,
// so its pid must not be signalled again.
bool wait_exit(pid_t pid, int &status, double seconds) {
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < until) {
    if (waitpid(pid, &status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

JournalDaemon::JournalDaemon(const std::string &folder, std::vector<std::string> extra_args)
    : folder_(folder),
      journal_(folder + "/journal"),
      socket_(folder + "/sock"),
      log_(folder + "/dirsentryd.log"),
      extra_(std::move(extra_args)) {}

JournalDaemon::~JournalDaemon() {
  if (pid_ > 0) kill_hard();
}

bool JournalDaemon::start() {
  const std::string config = folder_ + "/dirsentryd.conf";
  mkdir(kept().c_str(), 0755);
  // The temporary stream closes at the end of the statement, so the config is written before the
  // fork.
  std::ofstream(config, std::ios::trunc) << "keep " << kept() << "\n";
  std::vector<std::string> args = {DIRSENTRYD, "--foreground", "--journal", journal_,
                                   "--socket", socket_,        "--config",  config};
  args.insert(args.end(), extra_.begin(), extra_.end());
  pid_ = fork();
  if (pid_ == 0) {
    // O_APPEND keeps the messages of earlier runs when a test restarts the daemon.
    const int log = open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(log, 2);
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails; the parent's polling then reaps the child and start() returns
    // false.
    _exit(127);
  }
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < until) {
    journal_wire::Client client;
    journal_wire::JournalInfo info;
    std::string error;
    // Connecting is not enough: the daemon counts as started once it answers a state request.
    if (client.connect(socket_, error) && client.state(info, error)) return true;
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // On a timeout `pid_` stays set, so the destructor still kills the child.
  return false;
}

void JournalDaemon::kill_hard() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status;
  // May block without a limit, since SIGKILL cannot be caught or ignored.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

int JournalDaemon::stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  // A daemon that outlasts 30 seconds is killed and reported as -1, as is one ended by a signal or
  // not running.
  if (!wait_exit(pid_, status, 30)) {
    kill_hard();
    return -1;
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string JournalDaemon::log() const {
  std::ifstream in(log_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<HistoryEntry> History::of(const std::string &folder, const std::string &name) const {
  std::vector<HistoryEntry> found;
  for (const HistoryEntry &e : changes)
    if (e.folder == folder && e.name == name) found.push_back(e);
  return found;
}

History read_history(const std::string &socket, std::uint64_t since,
                     const std::vector<std::string> &paths) {
  History h;
  journal_wire::Client client;
  // A failed connect skips the request and leaves its message in `error`.
  h.ok = client.connect(socket, h.error) &&
         client.history(
             since, paths,
             [&](const journal_wire::WireChange &c) {
               // Folder and name are copied into strings, so the entries outlive the callback.
               h.changes.push_back({c.id, std::string(c.folder), std::string(c.name), c.flags});
             },
             h.info, h.whole, h.error);
  return h;
}

journal_wire::JournalInfo journal_state(const std::string &socket) {
  journal_wire::Client client;
  journal_wire::JournalInfo info;
  std::string error;
  if (!client.connect(socket, error) || !client.state(info, error)) return {};
  return info;
}

bool wait_for_history(const std::string &socket, std::uint64_t since,
                      const std::vector<std::string> &paths,
                      const std::function<bool(const History &)> &done, double seconds) {
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < until) {
    // `done` also sees failed reads, whose `ok` is false, so a condition that an empty history
    // meets can hold too early.
    if (done(read_history(socket, since, paths))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}
