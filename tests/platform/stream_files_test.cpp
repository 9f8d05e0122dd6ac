// File-level streams: each event names one item with what happened to it,
// on real folders, for every backend (the suite runs once per backend).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>

#include "stream_support.h"

namespace {

constexpr FSEventStreamEventFlags kCreated = kFSEventStreamEventFlagItemCreated;
constexpr FSEventStreamEventFlags kRemoved = kFSEventStreamEventFlagItemRemoved;
constexpr FSEventStreamEventFlags kRenamed = kFSEventStreamEventFlagItemRenamed;
constexpr FSEventStreamEventFlags kModified = kFSEventStreamEventFlagItemModified;
constexpr FSEventStreamEventFlags kMeta = kFSEventStreamEventFlagItemInodeMetaMod;
constexpr FSEventStreamEventFlags kFile = kFSEventStreamEventFlagItemIsFile;
constexpr FSEventStreamEventFlags kDir = kFSEventStreamEventFlagItemIsDir;
constexpr FSEventStreamEventFlags kSymlink = kFSEventStreamEventFlagItemIsSymlink;
constexpr FSEventStreamEventFlags kHardlink = kFSEventStreamEventFlagItemIsHardlink;
constexpr FSEventStreamEventFlags kFileEvents = kFSEventStreamCreateFlagFileEvents;

void write_to(const std::string &path, const char *text) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_GT(write(fd, text, std::strlen(text)), 0);
  close(fd);
}

// Made in the clock tick the stream starts in, the tree counts as changed
// during the crawl; these tests want a quiet start.
void settle() { wait_for_file_clock_tick(); }

// Events naming `path`, in delivery order.
std::vector<Event> about(const Recorder &r, const std::string &path) {
  std::vector<Event> out;
  for (const Event &e : r.events())
    if (e.path == path) out.push_back(e);
  return out;
}

struct Step {
  const char *what;
  std::function<void(const TempDir &dir, const std::string &outside)> setup, act;
  // Each of these paths (relative to the folder) gets an event with at least
  // these flags.
  std::vector<std::pair<std::string, FSEventStreamEventFlags>> expected;
};

// One kernel event of each kind, and what the stream makes of it.
TEST(StreamFiles, EachChangeNamesItsItemWithWhatHappenedToIt) {
  const auto none = [](const TempDir &, const std::string &) {};
  const Step steps[] = {
      {"create", none, [](auto &d, auto &) { touch(d / "f"); }, {{"f", kCreated | kFile}}},
      {"write",
       [](auto &d, auto &) { touch(d / "f"); },
       [](auto &d, auto &) { write_to(d / "f", "x"); },
       {{"f", kModified | kFile}}},
      {"chmod",
       [](auto &d, auto &) { touch(d / "f"); },
       [](auto &d, auto &) { chmod((d / "f").c_str(), 0600); },
       {{"f", kMeta | kFile}}},
      {"xattr",
       [](auto &d, auto &) { touch(d / "f"); },
       [](auto &d, auto &) { ASSERT_EQ(0, setxattr((d / "f").c_str(), "user.k", "v", 1, 0)); },
       {{"f", kMeta | kFile}}},
      {"delete",
       [](auto &d, auto &) { touch(d / "f"); },
       [](auto &d, auto &) { unlink((d / "f").c_str()); },
       {{"f", kRemoved | kFile}}},
      {"make a folder and a file in it",
       none,
       [](auto &d, auto &) {
         make_dirs(d / "sub");
         touch(d / "sub/f");
       },
       {{"sub", kCreated | kDir}, {"sub/f", kCreated | kFile}}},
      {"remove a folder",
       [](auto &d, auto &) { make_dirs(d / "sub"); },
       [](auto &d, auto &) { rmdir((d / "sub").c_str()); },
       {{"sub", kRemoved | kDir}}},
      {"hard link",
       [](auto &d, auto &) { touch(d / "f"); },
       [](auto &d, auto &) { ASSERT_EQ(0, link((d / "f").c_str(), (d / "g").c_str())); },
       {{"g", kCreated | kFile | kHardlink}}},
      {"symlink",
       none,
       [](auto &d, auto &) { ASSERT_EQ(0, symlink("nowhere", (d / "l").c_str())); },
       {{"l", kCreated | kSymlink}}},
      {"rename within",
       [](auto &d, auto &) { touch(d / "a"); },
       [](auto &d, auto &) { std::rename((d / "a").c_str(), (d / "b").c_str()); },
       {{"a", kRenamed | kFile}, {"b", kRenamed | kFile}}},
      {"rename a folder within",
       [](auto &d, auto &) { make_dirs(d / "x/y"); },
       [](auto &d, auto &) {
         std::rename((d / "x").c_str(), (d / "z").c_str());
         touch(d / "z/y/f");  // later changes carry the new path
       },
       {{"x", kRenamed | kDir}, {"z", kRenamed | kDir}, {"z/y/f", kCreated | kFile}}},
      {"move in",
       [](auto &, auto &o) { touch(o + "/in"); },
       [](auto &d, auto &o) { std::rename((o + "/in").c_str(), (d / "in").c_str()); },
       {{"in", kRenamed | kFile}}},
      {"move out",
       [](auto &d, auto &) { touch(d / "out"); },
       [](auto &d, auto &o) { std::rename((d / "out").c_str(), (o + "/out").c_str()); },
       {{"out", kRenamed | kFile}}},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(step.what);
    TempDir dir, outside;
    step.setup(dir, outside.path());
    settle();
    Recorder r(dir.path(), kFileEvents | kFSEventStreamCreateFlagNoDefer, 0.02);
    ASSERT_TRUE(r.started());
    ASSERT_TRUE(r.wait_ready());
    step.act(dir, outside.path());
    for (const auto &[rel, flags] : step.expected) EXPECT_TRUE(r.wait_for(dir / rel, flags)) << rel;
    r.run_for(0.1);
    for (const Event &e : r.events())
      EXPECT_EQ(std::string::npos, e.path.find(outside.path())) << e.path;
  }
}

// A rename inside the tree is two events with consecutive ids, origin first;
// a move in or out is one.
TEST(StreamFiles, ARenameIsAPairAndAMoveAcrossTheEdgeIsOneEvent) {
  TempDir dir, outside;
  touch(dir / "a");
  touch(dir / "leaving");
  touch(outside / "coming");
  settle();
  Recorder r(dir.path(), kFileEvents, 0.02);
  ASSERT_TRUE(r.wait_ready());
  std::rename((dir / "a").c_str(), (dir / "b").c_str());
  std::rename((dir / "leaving").c_str(), (outside / "leaving").c_str());
  std::rename((outside / "coming").c_str(), (dir / "coming").c_str());
  ASSERT_TRUE(r.run_until([&] {
    return r.saw(dir / "b", kRenamed) && r.saw(dir / "leaving", kRenamed) &&
           r.saw(dir / "coming", kRenamed);
  }));
  r.run_for(0.1);
  ASSERT_EQ(1u, about(r, dir / "a").size());
  ASSERT_EQ(1u, about(r, dir / "b").size());
  EXPECT_EQ(about(r, dir / "a")[0].id + 1, about(r, dir / "b")[0].id);
  EXPECT_EQ(1u, about(r, dir / "leaving").size());
  EXPECT_EQ(1u, about(r, dir / "coming").size());
}

// A tree removed at once, before anything of it is read, is told item by
// item, each as removed; never as a rescan, never left out. Its folders are
// gone by the time their records are read, which is where a whole-file-system
// mark must place them by the removal records that follow.
TEST(StreamFiles, ATreeRemovedAtOnceNamesEveryItemAsRemoved) {
  struct Shape {
    const char *what;
    std::vector<std::string> items;  // folders end with '/'
  };
  std::vector<std::string> deep{"t/"}, wide{"t/"};
  for (int i = 0; i < 24; ++i) deep.push_back(deep.back() + "d/");
  deep.push_back(deep.back() + "f");
  for (int a = 0; a < 6; ++a) {
    wide.push_back("t/a" + std::to_string(a) + "/");
    for (int f = 0; f < 6; ++f) wide.push_back(wide.back() + "f" + std::to_string(f));
  }
  const Shape shapes[] = {
      {"a folder and a file below one", {"t/", "t/u/", "t/u/f", "t/g"}},
      {"deep", deep},
      {"wide", wide},
  };
  for (const Shape &shape : shapes) {
    for (int run = 0; run < 4; ++run) {
      SCOPED_TRACE(std::string(shape.what) + ", run " + std::to_string(run));
      TempDir dir;
      for (const std::string &item : shape.items)
        if (item.ends_with('/'))
          make_dirs(dir / item);
        else
          touch(dir / item);
      settle();
      Recorder r(dir.path(), kFileEvents, 0.02);
      ASSERT_TRUE(r.wait_ready());
      remove_all(dir / "t");
      const auto all_named = [&] {
        for (const std::string &item : shape.items) {
          std::string path = dir / item;
          if (path.ends_with('/')) path.pop_back();
          if (!r.saw(path, kRemoved)) return false;
        }
        return true;
      };
      EXPECT_TRUE(r.run_until(all_named, 5));
      for (const Event &e : r.events())
        EXPECT_FALSE(e.flags & kFSEventStreamEventFlagMustScanSubDirs)
            << e.path << " " << std::hex << e.flags;
    }
  }
}

// Changes of one item within the latency are one event with the union of
// their flags, in the order the items first changed; the inode is kept.
TEST(StreamFiles, ChangesOfOneItemCoalesceInFirstChangeOrder) {
  TempDir dir;
  settle();
  Recorder r(dir.path(), kFileEvents | kFSEventStreamCreateFlagUseCFTypes, 0.5);
  ASSERT_TRUE(r.wait_ready());
  touch(dir / "a");
  touch(dir / "b");
  write_to(dir / "a", "x");
  chmod((dir / "a").c_str(), 0600);
  ASSERT_TRUE(r.wait_for(dir / "b"));
  r.run_for(0.6);
  std::vector<Event> items;
  for (const Event &e : r.events())
    if (e.path == dir / "a" || e.path == dir / "b") items.push_back(e);
  ASSERT_EQ(2u, items.size());
  EXPECT_EQ(dir / "a", items[0].path);
  EXPECT_EQ(kCreated | kModified | kMeta | kFile, items[0].flags);
  EXPECT_EQ(kCreated | kFile, items[1].flags);
  EXPECT_LT(items[0].id, items[1].id);
}

// Names are delivered as they are on disk, whatever their bytes: a name
// that is not UTF-8 has a null string with UseCFTypes and its bytes without.
TEST(StreamFiles, PathsAreTheBytesOnDisk) {
  TempDir dir;
  settle();
  const std::string odd = dir / "caf\xC3\xA9-\xFF";
  Recorder plain(dir.path(), kFileEvents, 0.02);
  ASSERT_TRUE(plain.wait_ready());
  touch(odd);
  EXPECT_TRUE(plain.wait_for(odd, kCreated | kFile));
}

// Deeper than the kernel's path limit: the item is still looked at (through
// its folder, opened in pieces), so a link there is told from a file.
TEST(StreamFiles, ItemsBeyondThePathLimitHaveTheirType) {
  TempDir dir;
  const std::string name(200, 'd');
  std::vector<int> chain{open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  ASSERT_GE(chain.back(), 0);
  std::string rel;
  while (dir.path().size() + rel.size() < PATH_MAX + 400) {
    ASSERT_EQ(0, mkdirat(chain.back(), name.c_str(), 0755));
    chain.push_back(openat(chain.back(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(chain.back(), 0);
    rel += (rel.empty() ? "" : "/") + name;
  }
  settle();
  {
    Recorder r(dir.path(), kFileEvents, 0.02);
    ASSERT_TRUE(r.wait_ready());
    ASSERT_EQ(0, symlinkat("nowhere", chain.back(), "l"));
    EXPECT_TRUE(r.wait_for(dir / rel + "/l", kCreated | kSymlink));
  }
  // Too deep for a removal from the top: taken apart from the bottom.
  unlinkat(chain.back(), "l", 0);
  for (std::size_t i = chain.size() - 1; i > 0; --i) {
    close(chain[i]);
    unlinkat(chain[i - 1], name.c_str(), AT_REMOVEDIR);
  }
  close(chain[0]);
}

}  // namespace
