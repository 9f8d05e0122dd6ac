#include "file_steps.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

// Opens the folder `name` in `parent` to empty it. A folder a test locked (no
// read, search or write for its owner) is unlocked first, and only such a
// folder: a change of mode is an event to whatever watches the tree.
int open_to_empty(int parent, const char *name) {
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0 && errno == EACCES && fchmodat(parent, name, 0700, 0) == 0)
    fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0 && (st.st_mode & 0700) != 0700) fchmod(fd, 0700);
  return fd;
}

// Removes everything inside the open folder `fd`, then closes it.
void empty_folder(int fd) {
  DIR *dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return;
  }
  std::vector<std::string> names;
  while (dirent *entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  for (const std::string &name : names) {
    if (unlinkat(dirfd(dir), name.c_str(), 0) == 0) continue;
    const int child = open_to_empty(dirfd(dir), name.c_str());
    if (child < 0) continue;
    empty_folder(child);
    unlinkat(dirfd(dir), name.c_str(), AT_REMOVEDIR);
  }
  closedir(dir);
}

// Opens the folder that holds `path`'s last component, one component at a
// time; -1 when a component is missing. `last` receives that component.
int open_parent(const std::string &path, std::string &last) {
  int fd = open("/", O_RDONLY | O_DIRECTORY);
  std::size_t at = 1;
  for (;;) {
    const std::size_t slash = path.find('/', at);
    if (slash == std::string::npos) {
      last = path.substr(at);
      return fd;
    }
    const std::string part = path.substr(at, slash - at);
    at = slash + 1;
    if (part.empty()) continue;
    const int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    if (next < 0) return -1;
    fd = next;
  }
}

}  // namespace

void remove_all(const std::string &path) {
  std::string last;
  const int parent = open_parent(path, last);
  if (parent < 0) return;
  if (unlinkat(parent, last.c_str(), 0) != 0) {
    const int fd = open_to_empty(parent, last.c_str());
    if (fd >= 0) {
      empty_folder(fd);
      unlinkat(parent, last.c_str(), AT_REMOVEDIR);
    }
  }
  close(parent);
}

void wait_for_file_clock_tick() {
  // A file's stamp can be finer than the coarse clock, and on a busy machine
  // that clock is published late, so one tick of it is not enough: wait
  // until it reads past the fine clock's time at the call.
  timespec before{}, now{};
  clock_gettime(CLOCK_REALTIME, &before);
  for (int tries = 0; tries < 1000; ++tries) {  // a tick is a few milliseconds
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec > before.tv_sec || (now.tv_sec == before.tv_sec && now.tv_nsec > before.tv_nsec))
      return;
    const timespec pause{0, 500 * 1000};
    nanosleep(&pause, nullptr);
  }
  ADD_FAILURE() << "the coarse clock did not move for half a second";
}

void write_file(const std::string &path, const std::string &text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
}

std::string make_deep_chain(const std::string &top, const std::string &name, int levels) {
  int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_GE(fd, 0) << top;
  std::string full = top;
  for (int i = 0; i < levels && fd >= 0; ++i) {
    EXPECT_EQ(mkdirat(fd, name.c_str(), 0755), 0) << std::strerror(errno);
    const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
    full += "/" + name;
  }
  if (fd >= 0) close(fd);
  return full;
}

void make_folder_at_any_depth(const std::string &folder) {
  std::string last;
  const int parent = open_parent(folder, last);
  ASSERT_GE(parent, 0) << folder.size();
  EXPECT_EQ(mkdirat(parent, last.c_str(), 0755), 0) << std::strerror(errno);
  close(parent);
}
