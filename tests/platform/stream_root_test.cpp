// WatchRoot: the watched folder, or one above it, moved, renamed or deleted,
// and made again.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include "stream_support.h"

namespace {

// The events this process's inotify watch of `folder` asks for, from its
// descriptors' /proc/self/fdinfo entries; 0 when it has none.
std::uint32_t watch_mask(const std::string &folder) {
  struct stat st;
  if (stat(folder.c_str(), &st) != 0) return 0;
  // The kernel names the device in its own encoding.
  const unsigned long sdev =
      (static_cast<unsigned long>(major(st.st_dev)) << 20) | minor(st.st_dev);
  DIR *d = opendir("/proc/self/fdinfo");
  std::uint32_t mask = 0;
  while (dirent *e = d ? readdir(d) : nullptr) {
    std::ifstream info(std::string("/proc/self/fdinfo/") + e->d_name);
    for (std::string line; std::getline(info, line);) {
      unsigned wd, m;
      unsigned long ino, dev;
      if (std::sscanf(line.c_str(), "inotify wd:%x ino:%lx sdev:%lx mask:%x", &wd, &ino, &dev,
                      &m) == 4 &&
          ino == st.st_ino && dev == sdev)
        mask |= m;
    }
  }
  if (d) closedir(d);
  return mask;
}

constexpr std::uint32_t kEntries = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

constexpr FSEventStreamCreateFlags kWatchRoot = kFSEventStreamCreateFlagUseCFTypes |
                                                kFSEventStreamCreateFlagNoDefer |
                                                kFSEventStreamCreateFlagWatchRoot;

class StreamRoot : public ::testing::Test {
 protected:
  TempDir dir;
  std::string root() const { return dir / "up/root"; }
  std::string root_event() const { return root() + "/"; }
  void SetUp() override {
    make_dirs(root() + "/sub");
    wait_for_file_clock_tick();  // out of the clock tick the stream starts in: a quiet start
  }

  static int root_changes(const Recorder &r, const std::string &path) {
    int n = 0;
    for (const Event &e : r.events()) {
      if (!(e.flags & kFSEventStreamEventFlagRootChanged)) continue;
      EXPECT_EQ(path, e.path);
      EXPECT_EQ(0u, e.id);
      EXPECT_EQ(kFSEventStreamEventFlagRootChanged, e.flags);
      ++n;
    }
    return n;
  }
};

TEST_F(StreamRoot, ChangesAboveTheRootReportRootChangedOnce) {
  struct Case {
    const char *what;
    std::function<void(const std::string &)> change;
  } cases[] = {
      {"root renamed",
       [](const std::string &d) { rename((d + "/up/root").c_str(), (d + "/up/other").c_str()); }},
      {"root deleted", [](const std::string &d) { remove_all(d + "/up/root"); }},
      {"folder above renamed",
       [](const std::string &d) { rename((d + "/up").c_str(), (d + "/down").c_str()); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    make_dirs(d / "up/root/sub");
    Recorder r(d / "up/root", kWatchRoot);
    ASSERT_TRUE(r.wait_ready());
    c.change(d.path());
    ASSERT_TRUE(r.wait_for(d / "up/root/", kFSEventStreamEventFlagRootChanged));
    r.run_for(0.2);
    EXPECT_EQ(1, root_changes(r, d / "up/root/"));
  }
}

// The stream keeps its path: once a folder is there again it is watched, and
// that too is a root change.
TEST_F(StreamRoot, ARootMadeAgainIsReportedAndWatched) {
  Recorder r(root(), kWatchRoot);
  ASSERT_TRUE(r.wait_ready());
  remove_all(dir / "up");
  ASSERT_TRUE(r.wait_for(root_event(), kFSEventStreamEventFlagRootChanged));
  r.run_for(0.1);
  EXPECT_EQ(0, platform_stream_watched_folders(r.stream()));
  r.clear();
  make_dirs(root() + "/again");
  ASSERT_TRUE(r.wait_for(root_event(), kFSEventStreamEventFlagRootChanged));
  // A whole-file-system mark watches no folder in particular.
  if (std::string_view(platform_stream_backend(r.stream())) != "fanotify-filesystem") {
    ASSERT_TRUE(r.run_until([&] { return platform_stream_watched_folders(r.stream()) == 2; }));
  }
  r.clear();
  touch(root() + "/again/f");
  ASSERT_TRUE(r.wait_for(root_event() + "again/"));
}

TEST_F(StreamRoot, WithoutWatchRootNothingIsSaidAboutTheRoot) {
  Recorder r(root(), kFSEventStreamCreateFlagUseCFTypes | kFSEventStreamCreateFlagNoDefer);
  ASSERT_TRUE(r.wait_ready());
  ASSERT_EQ(0, rename(root().c_str(), (dir / "up/moved").c_str()));
  touch(dir / "up/moved/f");
  r.run_for(0.3);
  EXPECT_EQ(0, root_changes(r, root_event()));
  EXPECT_FALSE(r.saw(root_event()));
}

TEST_F(StreamRoot, ARootMissingAtStartIsReportedWhenMade) {
  Recorder r(dir / "later", kWatchRoot);
  ASSERT_TRUE(r.started());
  ASSERT_TRUE(r.wait_ready());
  make_dirs(dir / "later/x");
  ASSERT_TRUE(r.wait_for(dir / "later/", kFSEventStreamEventFlagRootChanged));
  if (std::string_view(platform_stream_backend(r.stream())) != "fanotify-filesystem") {
    ASSERT_TRUE(r.run_until([&] { return platform_stream_watched_folders(r.stream()) == 2; }));
  }
}

// Files made in the folders above a root that is there cost nothing: they
// are watched for their own moves, and the root's folder for the root's
// entry removed or renamed over. While the root is missing, the nearest
// folder above it watches its entries, for the root's return.
TEST_F(StreamRoot, FoldersAboveTheRootWatchTheirEntriesOnlyWhileTheRootIsMissing) {
  Recorder r(root(), kWatchRoot);
  ASSERT_TRUE(r.wait_ready());
  const std::uint32_t parent = watch_mask(dir / "up"), above = watch_mask(dir.path());
  EXPECT_EQ(IN_MOVE_SELF | IN_DELETE_SELF, above & (kEntries | IN_MOVE_SELF | IN_DELETE_SELF))
      << std::hex << above;
  EXPECT_EQ(IN_MOVE_SELF | IN_DELETE_SELF | IN_DELETE | IN_MOVED_TO,
            parent & (kEntries | IN_MOVE_SELF | IN_DELETE_SELF))
      << std::hex << parent;
  remove_all(root());
  ASSERT_TRUE(r.wait_for(root_event(), kFSEventStreamEventFlagRootChanged));
  EXPECT_TRUE(r.run_until([&] { return (watch_mask(dir / "up") & kEntries) == kEntries; }));
  EXPECT_FALSE(watch_mask(dir.path()) & kEntries);
  r.clear();
  make_dirs(root());
  ASSERT_TRUE(r.wait_for(root_event(), kFSEventStreamEventFlagRootChanged));
  EXPECT_TRUE(r.run_until([&] { return !(watch_mask(dir / "up") & IN_CREATE); }));
}

// Only an empty folder can be removed or renamed over, and the root's own
// watch hears its entries leave: so the root's folder watches for the root's
// entry only while the root may be empty, and the root is seen going even
// while a program holds it open (its own watch hears of its end only when
// that program lets go), whether it goes at once or after a while.
TEST_F(StreamRoot, AnEmptiedRootIsSeenGoingWhileHeldOpen) {
  constexpr std::uint32_t kRootEntry = IN_DELETE | IN_MOVED_TO;
  struct Case {
    const char *what;
    bool at_once;
    std::function<void(const std::string &)> go;
  } cases[] = {
      {"removed at once", true, [](const std::string &d) { rmdir((d + "/up/root").c_str()); }},
      {"removed later", false, [](const std::string &d) { rmdir((d + "/up/root").c_str()); }},
      {"renamed over at once", true,
       [](const std::string &d) { rename((d + "/up/staged").c_str(), (d + "/up/root").c_str()); }},
      {"renamed over later", false,
       [](const std::string &d) { rename((d + "/up/staged").c_str(), (d + "/up/root").c_str()); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    make_dirs(d / "up/root/sub");
    make_dirs(d / "up/staged");
    Recorder r(d / "up/root", kWatchRoot);
    ASSERT_TRUE(r.wait_ready());
    // A file removed beside the root, which has entries, is the last its
    // folder's watch hears of.
    touch(d / "up/beside");
    ASSERT_EQ(0, unlink((d / "up/beside").c_str()));
    ASSERT_TRUE(r.run_until([&] { return !(watch_mask(d / "up") & kRootEntry); }));
    const int held = open((d / "up/root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(0, rmdir((d / "up/root/sub").c_str()));
    if (!c.at_once) {
      ASSERT_TRUE(r.run_until([&] { return (watch_mask(d / "up") & kRootEntry) == kRootEntry; }));
    }
    c.go(d.path());
    EXPECT_TRUE(r.wait_for(d / "up/root/", kFSEventStreamEventFlagRootChanged));
    close(held);
    r.run_for(0.2);
    EXPECT_EQ(1, root_changes(r, d / "up/root/"));
  }
}

// Emptied, then given an entry again: the next change beside the root is
// again the last its folder's watch hears of.
TEST_F(StreamRoot, TheRootsFolderLetsGoOfItsEntriesOnceTheRootHasSomeAgain) {
  constexpr std::uint32_t kRootEntry = IN_DELETE | IN_MOVED_TO;
  Recorder r(root(), kWatchRoot);
  ASSERT_TRUE(r.wait_ready());
  touch(dir / "up/beside");
  ASSERT_EQ(0, unlink((dir / "up/beside").c_str()));
  ASSERT_TRUE(r.run_until([&] { return !(watch_mask(dir / "up") & kRootEntry); }));
  ASSERT_EQ(0, rmdir((root() + "/sub").c_str()));
  ASSERT_TRUE(r.run_until([&] { return (watch_mask(dir / "up") & kRootEntry) == kRootEntry; }));
  touch(root() + "/f");
  touch(dir / "up/beside");
  ASSERT_EQ(0, unlink((dir / "up/beside").c_str()));
  EXPECT_TRUE(r.run_until([&] { return !(watch_mask(dir / "up") & kRootEntry); }));
  r.clear();
  touch(root() + "/g");
  EXPECT_TRUE(r.wait_for(root_event()));
  EXPECT_EQ(0, root_changes(r, root_event()));
}

// A folder above the root moved away, and another renamed into its place
// with a root inside: the root is back, and watched.
TEST_F(StreamRoot, ARootBroughtBackByARenameAboveItIsWatched) {
  Recorder r(root(), kWatchRoot);
  ASSERT_TRUE(r.wait_ready());
  ASSERT_EQ(0, rename((dir / "up").c_str(), (dir / "away").c_str()));
  ASSERT_TRUE(r.wait_for(root_event(), kFSEventStreamEventFlagRootChanged));
  r.clear();
  make_dirs(dir / "staged/root/sub");
  ASSERT_EQ(0, rename((dir / "staged").c_str(), (dir / "up").c_str()));
  ASSERT_TRUE(r.wait_for(root_event(), kFSEventStreamEventFlagRootChanged));
  ASSERT_TRUE(r.wait_ready());
  if (std::string_view(platform_stream_backend(r.stream())) != "fanotify-filesystem") {
    ASSERT_TRUE(r.run_until([&] { return platform_stream_watched_folders(r.stream()) == 2; }));
  }
  touch(root() + "/sub/f");
  EXPECT_TRUE(r.wait_for(root_event() + "sub/"));
  // The folder moved away is no longer on the way to the root.
  r.clear();
  touch(dir / "away/root/sub/g");
  r.run_for(0.2);
  EXPECT_FALSE(r.saw(root_event() + "sub/"));
}

// Streams whose roots share the folders above them share those folders'
// watches: each still hears of their moves, whichever of them stopped, and
// one started after such a move watches the folders there now, not the
// ones moved away (which a tree stream above keeps watching).
TEST(StreamRootSiblings, EachHearsOfAMoveAboveItsRoot) {
  struct Case {
    const char *what;
    bool first_released;  // the first sibling stopped before the move
    bool later_start;     // the second started after the folders above were replaced
  } cases[] = {
      {"both running", false, false},
      {"the first stopped", true, false},
      {"the second started after a move above", false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    make_dirs(d / "up/mid/a");
    make_dirs(d / "up/mid/b");
    Recorder tree(d.path(), kFSEventStreamCreateFlagUseCFTypes | kFSEventStreamCreateFlagNoDefer);
    ASSERT_TRUE(tree.wait_ready());
    auto first = std::make_unique<Recorder>(d / "up/mid/a", kWatchRoot);
    ASSERT_TRUE(first->wait_ready());
    if (c.later_start) {
      ASSERT_EQ(0, rename((d / "up").c_str(), (d / "old").c_str()));
      ASSERT_TRUE(first->wait_for(d / "up/mid/a/", kFSEventStreamEventFlagRootChanged));
      make_dirs(d / "up/mid/b");
    }
    Recorder second(d / "up/mid/b", kWatchRoot);
    ASSERT_TRUE(second.wait_ready());
    if (c.first_released) first->release();
    ASSERT_EQ(0, rename((d / "up/mid").c_str(), (d / "up/moved").c_str()));
    EXPECT_TRUE(second.wait_for(d / "up/mid/b/", kFSEventStreamEventFlagRootChanged));
    if (!c.first_released && !c.later_start) {
      EXPECT_TRUE(first->wait_for(d / "up/mid/a/", kFSEventStreamEventFlagRootChanged));
    }
  }
}

// A root that is a link, beside a sibling whose folders above it are
// watched already: it is resolved to the link's target, so a file system
// mounted in the target is told of, and what happens in it reported.
TEST(StreamRootSiblings, ALinkBesideAWatchedRootIsResolvedToItsTarget) {
  TempDir d;
  make_dirs(d / "up/a");
  make_dirs(d / "target/m");
  ASSERT_EQ(0, symlink((d / "target").c_str(), (d / "up/link").c_str()));
  Recorder first(d / "up/a", kWatchRoot);
  ASSERT_TRUE(first.wait_ready());
  Recorder linked(d / "up/link", kWatchRoot);
  ASSERT_TRUE(linked.wait_ready());
  if (mount("dsroot", (d / "target/m").c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount here: " << std::strerror(errno);
  EXPECT_TRUE(linked.wait_for(d / "up/link/m/", kFSEventStreamEventFlagMount));
  umount2((d / "target/m").c_str(), MNT_DETACH);
}

}  // namespace
