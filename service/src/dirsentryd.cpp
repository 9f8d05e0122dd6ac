// dirsentryd: keeps a journal of every change on the file systems it is told
// to keep, and answers clients' questions about it on a Unix socket.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "catch_up.h"
#include "change_recorder.h"
#include "instance_lock.h"
#include "journal_server.h"
#include "journal_store.h"
#include "recording_loop.h"
#include "service_config.h"
#include "service_log.h"

namespace {

constexpr int kUsage = 64, kFailure = 1;
constexpr const char *kDefaultJournal = "/var/lib/dirsentry";

struct Options {
  bool foreground = false;
  bool help = false;
  std::string journal = kDefaultJournal;
  std::string socket = service::kDefaultSocketPath;
  std::string config = service::kDefaultConfigPath;
  bool config_given = false;
};

// While the disk is full at start, how often the journal is tried again.
constexpr int kFullDiskRetrySeconds = 2;

void usage(FILE *to) {
  std::fprintf(to,
               "usage: dirsentryd [--foreground] [--journal DIR] [--socket PATH] [--config FILE]\n"
               "  --foreground    stay attached, messages on stderr\n"
               "  --help          this text\n"
               "  --journal DIR   where the journal is kept (%s)\n"
               "  --socket PATH   where clients connect (%s)\n"
               "  --config FILE   file systems to keep and the journal's size (%s)\n",
               kDefaultJournal, service::kDefaultSocketPath, service::kDefaultConfigPath);
}

bool parse(int argc, char **argv, Options &options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string &out) {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') return false;
      out = argv[++i];
      return true;
    };
    if (arg == "--foreground") {
      options.foreground = true;
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--journal") {
      if (!value(options.journal)) return false;
    } else if (arg == "--socket") {
      if (!value(options.socket)) return false;
    } else if (arg == "--config") {
      if (!value(options.config)) return false;
      options.config_given = true;
    } else {
      return false;
    }
  }
  return true;
}

// Detaches from the terminal; the parent stays until the child says it is
// ready (or gave up), and exits with that.
int detach(int &ready_fd) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return kFailure;
  const pid_t child = fork();
  if (child < 0) return kFailure;
  if (child > 0) {
    close(pipe_fds[1]);
    char status = 1;
    const bool told = read(pipe_fds[0], &status, 1) == 1;
    return told && status == 0 ? 0 : kFailure;
  }
  close(pipe_fds[0]);
  setsid();
  if (fork() > 0) _exit(0);
  ready_fd = pipe_fds[1];
  service::log_to_syslog();
  return -1;
}

void tell_parent(int ready_fd, bool ok) {
  if (ready_fd < 0) return;
  const char status = ok ? 0 : 1;
  if (write(ready_fd, &status, 1) != 1) {
  }
  close(ready_fd);
  // Nothing more for a terminal: messages go to syslog.
  if (ok) {
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd : {0, 1, 2}) dup2(null, fd);
    if (null > 2) close(null);
  }
}

// Whether SIGTERM or SIGINT (blocked, so they wait to be taken) came
// within `seconds`.
bool stop_requested(int seconds) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  const timespec wait{seconds, 0};
  return sigtimedwait(&stop, nullptr, &wait) > 0;
}

// What to add to a refusal for want of rights.
std::string rights_hint(int error) {
  return error == EPERM || error == EACCES
             ? " (dirsentryd needs CAP_SYS_ADMIN for its fanotify marks: run it as root)"
             : "";
}

int fail(int ready_fd, const std::string &message) {
  service::log_line(message);
  tell_parent(ready_fd, false);
  return kFailure;
}

}  // namespace

int main(int argc, char **argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    usage(stderr);
    return kUsage;
  }
  if (options.help) {
    usage(stdout);
    return 0;
  }
  if (geteuid() != 0) {
    std::fprintf(stderr,
                 "dirsentryd: must run as root: it marks whole file systems (CAP_SYS_ADMIN), "
                 "opens folders by handle (CAP_DAC_READ_SEARCH) and checks access as each "
                 "client (CAP_SETUID, CAP_SETGID)\n");
    return kFailure;
  }
  int ready_fd = -1;
  if (!options.foreground) {
    const int status = detach(ready_fd);
    if (status >= 0) return status;
  }
  // Everything this service makes is for root alone, the socket excepted.
  umask(077);
  // Each client's thread would otherwise keep a heap of its own, which a
  // burst of large answers leaves behind.
  mallopt(M_ARENA_MAX, 4);
  // Stop signals are read by the recording loop; every thread inherits the mask.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

  service::ServiceConfig config;
  std::string error;
  if (!service::read_config(options.config, options.config_given, config, error))
    return fail(ready_fd, error);
  if (config.keep.empty()) config.keep.push_back("/");
  if (!service::lock_journal_folder(options.journal, error))
    return fail(ready_fd, "journal: " + error);
  std::unique_ptr<service::JournalStore> store;
  for (bool told = false;;) {
    std::vector<std::string> notes;
    service::OpenFault fault;
    store = service::JournalStore::open(
        options.journal, config.max_bytes ? config.max_bytes : service::kDefaultJournalBytes, notes,
        fault, error);
    for (const std::string &note : notes) service::log_line(note);
    if (store) break;
    if (fault != service::OpenFault::full) return fail(ready_fd, "journal: " + error);
    if (!told)
      service::log_line("journal: " + error + ": the disk is full; trying again every " +
                        std::to_string(kFullDiskRetrySeconds) + " s until there is room");
    told = true;
    if (stop_requested(kFullDiskRetrySeconds)) return fail(ready_fd, "stopped");
  }
  service::ChangeRecorder recorder;
  if (!recorder.open(error)) return fail(ready_fd, error + rights_hint(errno));
  for (const std::string &path : config.keep)
    if (!recorder.keep(path, error)) return fail(ready_fd, error);
  // The marks are in place: from here on every change is recorded, and
  // whatever happened while no one was recording is a gap in the history,
  // which a catch-up scan closes where it soundly can.
  service::RecordingLoop loop(*store, recorder);
  service::CatchUpProgress progress;
  service::CatchUpRunner catch_up(config.keep, loop, progress);
  loop.mark_gaps_with([&catch_up](service::JournalStore &s) { return catch_up.mark_gap(s); });
  const service::AppendResult marked = catch_up.mark_gap(*store);
  if (marked == service::AppendResult::full) {
    // The gap is written, and recording resumes, once there is room.
    service::log_line(
        "journal: the disk is full; recording paused until there is room (clients will be told "
        "to rescan)");
    loop.start_paused();
  } else if (marked != service::AppendResult::recorded) {
    return fail(ready_fd, "journal: cannot write: " + store->last_error());
  }

  service::JournalServer server(
      options.journal, {[&loop](std::uint64_t id) { return loop.purge_through(id); },
                        [&loop] { return loop.catch_up(); }, [&loop] { return loop.recording(); },
                        [&progress](std::uint64_t since, int ms) {
                          progress.await(since, std::chrono::milliseconds(ms));
                        }});
  // Everyone may reach the socket (what they get is checked per client); the
  // umask above would keep a folder made for it to root.
  const std::string socket_folder = options.socket.substr(0, options.socket.rfind('/'));
  if (!socket_folder.empty() && mkdir(socket_folder.c_str(), 0755) == 0)
    chmod(socket_folder.c_str(), 0755);
  if (!server.listen(options.socket, error)) return fail(ready_fd, error);
  std::string kept;
  for (const std::string &path : config.keep) kept += " " + path;
  service::log_line("recording" + kept + "; journal " + options.journal + "; clients at " +
                    options.socket);
  tell_parent(ready_fd, true);
  // The service's own files change in a gap too; they are no one's history.
  std::vector<service::ItemIdentity> own;
  for (const std::string &path : {options.journal, options.socket}) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) own.push_back({st.st_dev, st.st_ino});
  }
  catch_up.start(std::move(own));
  const bool ran = loop.run();
  catch_up.stop();
  server.stop();
  return ran ? 0 : kFailure;
}
