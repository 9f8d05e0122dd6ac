// Test helper, run as another user, or as root of a user namespace of its
// own, in a process of its own, so that the platform layer starts fresh and
// this user's kernel counts start at nothing.
// Prints what went otherwise than expected; nothing printed means all was.
//   kernel_limits_probe instances FOLDER_A FOLDER_B
//     With no inotify instance left a stream on both folders fails to start;
//     with one, the same stream starts on it (the process has one instance,
//     for every root) and delivers, and gives it back when it goes.
//   kernel_limits_probe groups FOLDER
//     With no fanotify group left, streams that would use one start on
//     inotify at once, one after another, and the limit is said once.
//   kernel_limits_probe watches FOLDER
//     Run with the namespace's watch and mark limits lowered below the
//     folder count: the folders left unwatched are reported as must-scan,
//     user-dropped, and the root still reports.
#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "stream_support.h"

namespace {

constexpr FSEventStreamCreateFlags kFlags =
    kFSEventStreamCreateFlagUseCFTypes | kFSEventStreamCreateFlagNoDefer;

// Takes this user's inotify instances until the kernel refuses one.
struct HeldInstances {
  std::vector<int> fds;
  int refusal = 0;
  HeldInstances() {
    for (;;) {
      int fd = inotify_init1(IN_CLOEXEC);
      if (fd < 0) {
        refusal = errno;
        return;
      }
      fds.push_back(fd);
    }
  }
  ~HeldInstances() {
    for (int fd : fds) close(fd);
  }
  void give_back_one() {
    close(fds.back());
    fds.pop_back();
  }
};

// Waits for an instance to be free again: streams close theirs off the
// caller's thread.
bool an_instance_comes_free() {
  for (int wait = 0; wait < 400; ++wait) {
    int fd = inotify_init1(IN_CLOEXEC);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    usleep(25000);
  }
  return false;
}

std::string without_instances(const std::string &a, const std::string &b) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  HeldInstances held;
  if (held.refusal != EMFILE) return "instances refused with errno " + std::to_string(held.refusal);
  {
    Recorder none({a, b}, kFlags);
    if (!none.stream()) return "no stream made";
    if (none.started()) return "started without any instance";
  }
  held.give_back_one();
  {
    Recorder r({a, b}, kFlags);
    if (!r.started()) return "no start on one instance";
    if (!r.wait_ready()) return "never ready";
    touch(a + "/f");
    touch(b + "/f");
    if (!r.wait_for(a + "/") || !r.wait_for(b + "/")) return "a change went unreported";
  }
  if (!an_instance_comes_free()) return "the stream's instance was kept";
  return "";
}

std::string without_groups(const std::string &folder) {
  constexpr int kStreams = 200;
  unsetenv("DIRSENTRY_BACKEND");
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  // What the layer says goes to a file of its own, to be read back.
  char said[] = "/tmp/dsgroups.XXXXXX";
  int out = mkstemp(said);
  if (out < 0) return "no file for stderr";
  unlink(said);
  dup2(out, STDERR_FILENO);
  std::vector<int> groups;
  int refusal = 0;
  for (;;) {
    int fd = fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME | FAN_CLOEXEC, O_RDONLY);
    if (fd < 0) {
      refusal = errno;
      break;
    }
    groups.push_back(fd);
  }
  if (refusal != EMFILE) return "groups refused with errno " + std::to_string(refusal);
  // IgnoreSelf asks for fanotify, with inotify to fall back on.
  std::vector<std::unique_ptr<Recorder>> streams;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(
        std::make_unique<Recorder>(folder, kFlags | kFSEventStreamCreateFlagIgnoreSelf));
    if (!streams.back()->started()) return "stream " + std::to_string(i) + " did not start";
    const char *backend = platform_stream_backend(streams.back()->stream());
    if (!backend || std::strcmp(backend, "inotify") != 0)
      return std::string("stream on ") + (backend ? backend : "nothing");
  }
  // A hang guard: each stream waiting for groups that never come would take
  // a fifth of a second, forty seconds in all.
  if (std::chrono::steady_clock::now() - began > std::chrono::seconds(20))
    return "the streams waited for groups one by one";
  for (int fd : groups) close(fd);
  touch(folder + "/f");
  if (!streams.front()->wait_for(folder + "/")) return "a change went unreported";
  std::string text(4096, '\0');
  text.resize(
      static_cast<std::size_t>(std::max<ssize_t>(0, pread(out, text.data(), text.size(), 0))));
  std::size_t told = 0;
  for (std::size_t at = 0;
       (at = text.find("fs.fanotify.max_user_groups =", at)) != std::string::npos; ++at)
    ++told;
  if (told != 1) return "the limit was said " + std::to_string(told) + " times: " + text;
  return "";
}

std::string without_watches(const std::string &folder) {
  constexpr FSEventStreamEventFlags kUserDropped =
      kFSEventStreamEventFlagMustScanSubDirs | kFSEventStreamEventFlagUserDropped;
  Recorder r(folder, kFlags);
  if (!r.started()) return "did not start";
  if (!r.wait_ready()) return "never ready";
  if (!r.run_until([&] {
        for (const Event &e : r.events())
          if (e.path.rfind(folder + "/", 0) == 0 && (e.flags & kUserDropped) == kUserDropped)
            return true;
        return false;
      }))
    return "no folder reported as left out";
  touch(folder + "/top-level-file");
  return r.wait_for(folder + "/") ? "" : "the watched root went quiet";
}

}  // namespace

int main(int argc, char **argv) {
  std::string verdict;
  if (argc == 4 && std::strcmp(argv[1], "instances") == 0)
    verdict = without_instances(argv[2], argv[3]);
  else if (argc == 3 && std::strcmp(argv[1], "groups") == 0)
    verdict = without_groups(argv[2]);
  else if (argc == 3 && std::strcmp(argv[1], "watches") == 0)
    verdict = without_watches(argv[2]);
  else
    verdict = "usage: kernel_limits_probe instances A B | groups FOLDER | watches FOLDER";
  std::fputs(verdict.c_str(), stdout);
  return 0;
}
