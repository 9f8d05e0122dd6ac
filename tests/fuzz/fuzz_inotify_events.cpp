// Kernel event records decoded by the platform layer. The inotify decoder
// reads its instance's descriptor, so records are made the only way there
// is: real operations on a watched tree, chosen by the input (names of any
// bytes and lengths, deep folders, moves in and out, mode changes), with the
// stream's deliveries checked as they arrive.
#include <dirent.h>
#include <fcntl.h>
#include <platform/FSEvents.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"

namespace {

std::string top, outside;
FSEventStreamRef stream;

void delivered(ConstFSEventStreamRef, void *, size_t count, void *paths,
               const FSEventStreamEventFlags[], const FSEventStreamEventId[]) {
  CFArrayRef array = static_cast<CFArrayRef>(paths);
  if (static_cast<size_t>(CFArrayGetCount(array)) != count) std::abort();
  char path[8192];
  for (size_t i = 0; i < count; ++i) {
    auto s = static_cast<CFStringRef>(CFArrayGetValueAtIndex(array, static_cast<CFIndex>(i)));
    if (!s) continue;  // a folder whose name is not UTF-8
    // Every event names the watched folder or one below it.
    if (CFStringGetCString(s, path, sizeof path, kCFStringEncodingUTF8) &&
        std::strncmp(path, top.c_str(), top.size()) != 0)
      std::abort();
  }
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
  // Folders made by this input, as descriptors: deep ones have no usable path.
  std::vector<int> folders{root};
  for (int step = 0; step < 48 && !in.empty(); ++step) {
    const int at = folders[in.byte() % folders.size()];
    const std::string name = name_from(in);
    switch (in.byte() % 8) {
      case 0:
      case 1:
        if (mkdirat(at, name.c_str(), 0755) == 0) {
          const int fd = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY);
          if (fd >= 0) folders.push_back(fd);
        }
        break;
      case 2: {
        const int fd = openat(at, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) (void)!write(fd, "x", 1), close(fd);
        break;
      }
      case 3:
        unlinkat(at, name.c_str(), 0);
        unlinkat(at, name.c_str(), AT_REMOVEDIR);
        break;
      case 4:
        renameat(at, name.c_str(), folders[in.byte() % folders.size()], name_from(in).c_str());
        break;
      case 5:
        renameat(at, name.c_str(), away, name.c_str());
        break;
      case 6:
        renameat(away, name.c_str(), at, name.c_str());
        break;
      default:
        fchmodat(at, name.c_str(), in.byte() & 1 ? 0700 : 0755, 0);
        break;
    }
    if (in.byte() % 4 == 0) CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
  }
  empty_folder(root);
  empty_folder(away);
  for (int fd : folders) close(fd);
  close(away);
  CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
  return 0;
}
