// Test helper, run as another user in a process of its own: forces a
// backend (or none, for ""), takes every fanotify group the user may hold
// when asked to, starts a stream on a folder with IgnoreSelf, and prints
// what went otherwise than `expected` (a backend's name, or "none": the
// start fails). Nothing printed means all was as expected.
//   backend_choice_probe FORCED TAKE_EVERY_GROUP(0|1) EXPECTED FOLDER
#include <fcntl.h>
#include <sys/fanotify.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "stream_support.h"

namespace {

std::string verdict(const std::string &forced, bool take_every_group, const std::string &expected,
                    const std::string &folder) {
  std::vector<int> groups;
  for (int fd; take_every_group &&
               (fd = fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME, O_RDONLY)) >= 0;)
    groups.push_back(fd);
  if (take_every_group && errno != EMFILE)
    return "groups refused with errno " + std::to_string(errno);
  if (forced.empty())
    unsetenv("DIRSENTRY_BACKEND");
  else
    setenv("DIRSENTRY_BACKEND", forced.c_str(), 1);
  // IgnoreSelf: a fanotify backend is the first choice even unprivileged.
  Recorder r(folder, kFSEventStreamCreateFlagUseCFTypes | kFSEventStreamCreateFlagNoDefer |
                         kFSEventStreamCreateFlagIgnoreSelf);
  if (expected == "none") return r.started() ? "started" : "";
  if (!r.started()) return "did not start";
  const char *backend = platform_stream_backend(r.stream());
  if (!backend || backend != expected) return std::string("on ") + (backend ? backend : "nothing");
  if (!r.wait_ready()) return "never ready";
  touch(folder + "/f");
  return r.wait_for(folder + "/") ? "" : "a change went unreported";
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5) return 2;
  std::fputs(verdict(argv[1], std::string(argv[2]) == "1", argv[3], argv[4]).c_str(), stdout);
  return 0;
}
