// Kernel event records decoded by the platform layer. The inotify decoder
// reads its instance's descriptor, so records are made the only way there
// is: real operations on a watched tree, chosen by the input (names of any
// bytes and lengths, deep folders, moves in and out, mode changes), with the
// stream's deliveries checked as they arrive. And against what was done:
// every folder an operation changed must be delivered, or lie below a
// folder delivered with a rescan.
#include <dirent.h>
#include <fcntl.h>
#include <platform/FSEvents.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fuzz_input.h"

namespace {

std::string top, outside;
FSEventStreamRef stream;
std::set<std::string> reported;  // folders delivered, with their final "/"
std::set<std::string> rescans;   // folders delivered with MustScanSubDirs

void delivered(ConstFSEventStreamRef, void *, size_t count, void *paths,
               const FSEventStreamEventFlags flags[], const FSEventStreamEventId[]) {
  CFArrayRef array = static_cast<CFArrayRef>(paths);
  if (static_cast<size_t>(CFArrayGetCount(array)) != count) std::abort();
  char path[8192];
  for (size_t i = 0; i < count; ++i) {
    auto s = static_cast<CFStringRef>(CFArrayGetValueAtIndex(array, static_cast<CFIndex>(i)));
    if (!s) continue;  // a folder whose name is not UTF-8
    if (!CFStringGetCString(s, path, sizeof path, kCFStringEncodingUTF8)) continue;
    // Every event names the watched folder or one below it.
    if (std::strncmp(path, top.c_str(), top.size()) != 0) std::abort();
    reported.insert(path);
    if (flags[i] & kFSEventStreamEventFlagMustScanSubDirs) rescans.insert(path);
  }
}

// The folder's path now, with a final "/"; empty where the oracle cannot
// follow it: gone, outside the tree, past a length the stream reports, or
// with a byte that is not ASCII (the stream's names are normalized Unicode).
std::string checkable_path(int fd) {
  char link[64], path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path);
  if (n <= 0 || n >= 2000) return {};
  std::string p(path, static_cast<std::size_t>(n));
  if (p.compare(0, top.size(), top) != 0 || (p.size() > top.size() && p[top.size()] != '/'))
    return {};
  for (unsigned char c : p)
    if (c >= 0x80 || c < 0x20) return {};
  return p + "/";
}

bool covered(const std::string &folder) {
  if (reported.count(folder)) return true;
  for (const std::string &r : rescans)
    if (folder.compare(0, r.size(), r) == 0) return true;
  return false;
}

// A folder an operation changed, as it was named then.
struct Changed {
  int fd;
  std::string path;
};

// Runs the loop until every changed folder that is still where it was is
// delivered or covered; aborts after the hang guard.
void check_delivered(const std::vector<Changed> &changed) {
  std::vector<std::string> expected;
  for (const Changed &c : changed)
    if (!c.path.empty() && checkable_path(c.fd) == c.path) expected.push_back(c.path);
  for (int slice = 0; slice < 1000; ++slice) {
    bool all = true;
    for (const std::string &e : expected) all = all && covered(e);
    if (all) return;
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.01, false);
  }
  for (const std::string &e : expected)
    if (!covered(e)) std::fprintf(stderr, "change lost: %s\n", e.c_str());
  std::abort();
}

// A name of the input's bytes: no "/" or NUL, sometimes the longest allowed.
std::string name_from(FuzzInput &in) {
  const std::uint8_t n = in.byte();
  std::string name = n % 16 == 15 ? std::string(255, 'L') : in.bytes(1 + n % 24);
  for (char &c : name)
    if (c == '/' || c == '\0') c = '_';
  if (name.empty() || name == "." || name == "..") name = "n";
  return name;
}

void empty_folder(int fd) {
  // Everything under the open folder goes, at any depth.
  std::vector<std::string> names;
  if (DIR *dir = fdopendir(dup(fd))) {
    while (dirent *e = readdir(dir))
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
    closedir(dir);
  }
  for (const std::string &n : names) {
    if (unlinkat(fd, n.c_str(), 0) == 0) continue;
    const int child = openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (child < 0) continue;
    empty_folder(child);
    close(child);
    unlinkat(fd, n.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  char pattern[] = "/tmp/dirsentry-fuzz-events-XXXXXX";
  const std::string base = mkdtemp(pattern);
  top = base + "/watched";
  outside = base + "/outside";
  mkdir(top.c_str(), 0755);
  mkdir(outside.c_str(), 0755);
  CFStringRef path =
      CFStringCreateWithCString(kCFAllocatorDefault, top.c_str(), kCFStringEncodingUTF8);
  const void *values[] = {path};
  CFArrayRef paths = CFArrayCreate(kCFAllocatorDefault, values, 1, nullptr);
  FSEventStreamContext context = {0, nullptr, nullptr, nullptr, nullptr};
  stream = FSEventStreamCreate(
      kCFAllocatorDefault, delivered, &context, paths, kFSEventStreamEventIdSinceNow, 0.01,
      kFSEventStreamCreateFlagUseCFTypes | kFSEventStreamCreateFlagNoDefer |
          kFSEventStreamCreateFlagWatchRoot);
  CFRelease(paths);
  CFRelease(path);
  if (!stream) std::abort();
  FSEventStreamScheduleWithRunLoop(stream, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
  if (!FSEventStreamStart(stream)) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  FuzzInput in(data, size);
  const int root = open(top.c_str(), O_RDONLY | O_DIRECTORY);
  const int away = open(outside.c_str(), O_RDONLY | O_DIRECTORY);
  // What the last input's clean-up reported is not this one's.
  CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.02, false);
  reported.clear();
  rescans.clear();
  // Folders made by this input, as descriptors: deep ones have no usable path.
  std::vector<int> folders{root};
  std::vector<Changed> changed;
  auto change = [&](int fd) { changed.push_back({fd, checkable_path(fd)}); };
  for (int step = 0; step < 48 && !in.empty(); ++step) {
    const int at = folders[in.byte() % folders.size()];
    const std::string name = name_from(in);
    switch (in.byte() % 8) {
      case 0:
      case 1:
        if (mkdirat(at, name.c_str(), 0755) == 0) {
          change(at);
          const int fd = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY);
          if (fd >= 0) folders.push_back(fd);
        }
        break;
      case 2: {
        const int fd = openat(at, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) (void)!write(fd, "x", 1), close(fd), change(at);
        break;
      }
      case 3:
        if (unlinkat(at, name.c_str(), 0) == 0 || unlinkat(at, name.c_str(), AT_REMOVEDIR) == 0)
          change(at);
        break;
      case 4: {
        const int to = folders[in.byte() % folders.size()];
        if (renameat(at, name.c_str(), to, name_from(in).c_str()) == 0) change(at), change(to);
        break;
      }
      case 5:
        if (renameat(at, name.c_str(), away, name.c_str()) == 0) change(at);
        break;
      case 6:
        if (renameat(away, name.c_str(), at, name.c_str()) == 0) change(at);
        break;
      default:
        if (fchmodat(at, name.c_str(), in.byte() & 1 ? 0700 : 0755, 0) == 0) change(at);
        break;
    }
    if (in.byte() % 4 == 0) CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
  }
  check_delivered(changed);
  empty_folder(root);
  empty_folder(away);
  for (int fd : folders) close(fd);
  close(away);
  CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
  return 0;
}
