/*
 * Builds an FSEventStream, runs the calling thread's run loop so that its events can arrive, and
 * keeps each delivered batch for the tests to search. The constructor schedules and starts the
 * stream, the callback appends to `batches_`, and `events` and `saw` read from there. Callbacks
 * come in while `run_until` or `run_for` turns the loop, so a test has to call one of them before
 * it looks for events. The rest makes files and folders, measures this process, and runs programs
 * in forked children whose verdict comes back through a pipe.
 */
#include "stream_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

// Makes one prefix after another: "/t/a" gives mkdir of "/t", then "/t/a". Counting from 1 keeps
// the leading slash from being taken as an empty part. Parts that exist already are accepted.
void make_dirs(const std::string &path) {
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at == path.size() || path[at] == '/') {
      std::string part = path.substr(0, at);
      if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
        throw std::runtime_error("mkdir " + part + ": " + std::strerror(errno));
    }
  }
}

// Writes nothing and does not truncate, so a file already there keeps its contents.
void touch(const std::string &path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("create " + path + ": " + std::strerror(errno));
  close(fd);
}

Recorder::Recorder(const std::string &path, FSEventStreamCreateFlags flags, double latency,
                   CFStringRef mode, const std::function<void(FSEventStreamRef)> &before_start)
    : Recorder(std::vector<std::string>{path}, flags, latency, mode, before_start) {}

Recorder::Recorder(const std::vector<std::string> &paths, FSEventStreamCreateFlags flags,
                   double latency, CFStringRef mode,
                   const std::function<void(FSEventStreamRef)> &before_start)
    : cf_types_(flags & kFSEventStreamCreateFlagUseCFTypes) {
  std::vector<const void *> strings;
  for (const std::string &path : paths)
    strings.push_back(
        CFStringCreateWithCString(kCFAllocatorDefault, path.c_str(), kCFStringEncodingUTF8));
  // With null callbacks the array neither retains nor releases the strings, so they are released
  // by hand below, after the array.
  CFArrayRef array = CFArrayCreate(kCFAllocatorDefault, strings.data(),
                                   static_cast<CFIndex>(strings.size()), nullptr);
  // The callback gets this object's address back as `info`, so the recorder must stay where it is
  // while the stream lives.
  FSEventStreamContext context{0, this, nullptr, nullptr, nullptr};
  stream_ = FSEventStreamCreate(kCFAllocatorDefault, &Recorder::callback, &context, array,
                                kFSEventStreamEventIdSinceNow, latency, flags);
  CFRelease(array);
  for (const void *string : strings) CFRelease(string);
  // `started_` stays false here, and `wait_ready` gives false once its time is up.
  if (!stream_) return;
  FSEventStreamScheduleWithRunLoop(stream_, CFRunLoopGetCurrent(),
                                   mode ? mode : kCFRunLoopDefaultMode);
  if (before_start) before_start(stream_);
  started_ = FSEventStreamStart(stream_);
}

Recorder::~Recorder() { release(); }

// `stream_` is cleared first, so a second call, such as the destructor's after an explicit
// release, finds nothing to do.
void Recorder::release() {
  if (!stream_) return;
  FSEventStreamRef s = stream_;
  stream_ = nullptr;
  FSEventStreamStop(s);
  FSEventStreamInvalidate(s);
  FSEventStreamRelease(s);
}

void Recorder::callback(ConstFSEventStreamRef, void *info, size_t count, void *paths,
                        const FSEventStreamEventFlags flags[], const FSEventStreamEventId ids[]) {
  auto *self = static_cast<Recorder *>(info);
  Batch batch;
  for (size_t i = 0; i < count; ++i) {
    std::string path;
    if (self->cf_types_) {
      auto s = static_cast<CFStringRef>(
          CFArrayGetValueAtIndex(static_cast<CFArrayRef>(paths), static_cast<CFIndex>(i)));
      if (s) {
        // A UTF-16 unit takes at most three bytes in UTF-8, plus one for the terminator: length 5
        // gives 16 bytes.
        std::string buf(static_cast<std::size_t>(CFStringGetLength(s)) * 3 + 1, '\0');
        if (CFStringGetCString(s, buf.data(), static_cast<CFIndex>(buf.size()),
                               kCFStringEncodingUTF8))
          path = buf.c_str();
      }
    } else {
      path = static_cast<char **>(paths)[i];
    }
    batch.push_back({path, flags[i], ids[i]});
  }
  // Stored before the step runs, so the step finds this batch among the recorded ones.
  self->batches_.push_back(std::move(batch));
  if (self->on_batch_) self->on_batch_(*self);
}

std::vector<Event> Recorder::events() const {
  std::vector<Event> all;
  for (const Batch &b : batches_) all.insert(all.end(), b.begin(), b.end());
  return all;
}

// The path must match exactly, trailing slash included. The event may carry more flags than asked
// for, and 0 accepts any.
bool Recorder::saw(const std::string &path, FSEventStreamEventFlags flags) const {
  for (const Batch &b : batches_)
    for (const Event &e : b)
      if (e.path == path && (e.flags & flags) == flags) return true;
  return false;
}

bool Recorder::run_until(const std::function<bool()> &done, double seconds, CFStringRef mode) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    // Returns after one handled source, so `done` is asked again at once instead of after the
    // whole slice.
    CFRunLoopRunInMode(mode ? mode : kCFRunLoopDefaultMode, 0.02, true);
  }
  return true;
}

void Recorder::run_for(double seconds, CFStringRef mode) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end)
    CFRunLoopRunInMode(mode ? mode : kCFRunLoopDefaultMode, 0.02, false);
}

// Sleeps instead of running the loop, so events scheduled on this thread are not delivered during
// the wait.
bool Recorder::wait_ready(double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!stream_ || !platform_stream_is_ready(stream_)) {
    if (std::chrono::steady_clock::now() >= end) return false;
    usleep(1000);
  }
  return true;
}

int open_descriptors() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

namespace {

// As an unused user and group: true when that worked (or there is no
// privilege to give up).
bool become_another_user() {
  // One unused id per test process, so that tests side by side do not share
  // their per-user limits.
  const auto id = static_cast<uid_t>(61000 + getpid() % 4000);
  // Groups go first, because after setuid the process may no longer change them. Process 12345
  // gets id 61345.
  return geteuid() != 0 || (setgroups(0, nullptr) == 0 && setgid(id) == 0 && setuid(id) == 0);
}

// Forks a child that runs `child` with the verdict pipe's writing end, and
// gives back what it wrote there.
std::string verdict_of_child(const std::function<void(int)> &child) {
  int verdict[2];
  if (pipe(verdict) != 0) return "no pipe";
  const pid_t pid = fork();
  if (pid < 0) return "no fork";
  if (pid == 0) {
    close(verdict[0]);
    child(verdict[1]);
    _exit(0);
  }
  // While the parent held a writing end, the read loop would never meet the end of the pipe.
  close(verdict[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = read(verdict[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(verdict[0]);
  int status = 0;
  // Waited for only after the pipe is drained: a child blocked on a full pipe would never exit.
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child died: " + text;
  return text;
}

}  // namespace

namespace {

// One write carries the whole value, as /proc settings expect; a short write counts as failure.
bool write_whole(const std::string &path, const std::string &text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return written;
}

}  // namespace

std::string run_in_user_namespace(const std::vector<std::string> &argv,
                                  const std::vector<std::pair<std::string, long>> &limits) {
  // Everything the child writes is made before the fork.
  std::vector<char *> args;
  for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
  args.push_back(nullptr);
  // Maps id 0 inside to the present user outside, as in "0 1000 1". It is read before unshare,
  // after which the unmapped id would be reported instead.
  const std::string self_uid = "0 " + std::to_string(geteuid()) + " 1\n";
  const std::string self_gid = "0 " + std::to_string(getegid()) + " 1\n";
  std::vector<std::pair<std::string, std::string>> settings;
  for (const auto &[name, value] : limits)
    settings.emplace_back("/proc/sys/user/" + name, std::to_string(value) + "\n");
  return verdict_of_child([&](int verdict) {
    auto fail = [&](const char *what) {
      (void)!write(verdict, what, std::strlen(what));
      // Exit status 0 hands the message back as it is, without "the child died: " before it.
      _exit(0);
    };
    if (unshare(CLONE_NEWUSER) != 0) fail("cannot make a user namespace");
    // Without privilege outside, the kernel refuses the gid map until setgroups is denied.
    if (!write_whole("/proc/self/setgroups", "deny") ||
        !write_whole("/proc/self/uid_map", self_uid) ||
        !write_whole("/proc/self/gid_map", self_gid))
      fail("cannot map the user in the namespace");
    for (const auto &[path, value] : settings)
      if (!write_whole(path, value)) fail("cannot set a limit of the namespace");
    // What the program prints becomes the verdict.
    if (dup2(verdict, STDOUT_FILENO) < 0) _exit(126);
    execv(args[0], args.data());
    fail("cannot run the program");
  });
}

std::string run_as_another_user(const std::vector<std::string> &argv) {
  // Made before the fork: the child of a process with threads running should
  // do no more than the exec.
  std::vector<char *> args;
  for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
  args.push_back(nullptr);
  return verdict_of_child([&](int verdict) {
    static const char kCannotBecome[] = "cannot become another user";
    static const char kCannotRun[] = "cannot run the program";
    if (!become_another_user()) {
      (void)!write(verdict, kCannotBecome, sizeof kCannotBecome - 1);
      // Returning ends the child with status 0, so the caller gets this text alone.
      return;
    }
    if (dup2(verdict, STDOUT_FILENO) < 0) _exit(126);
    execv(args[0], args.data());
    (void)!write(verdict, kCannotRun, sizeof kCannotRun - 1);
    // Nonzero, so the caller sees "the child died: cannot run the program".
    _exit(127);
  });
}
