// File systems mounted and unmounted inside a watched tree.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include "stream_support.h"

namespace {

// A report of `path` that is not the mount's own news.
bool saw_plain(const Recorder &r, const std::string &path) {
  for (const Event &e : r.events())
    if (e.path == path && !(e.flags & kFSEventStreamEventFlagMount)) return true;
  return false;
}

TEST(StreamMount, MountsInsideTheTreeAreReportedAndWatched) {
  TempDir dir;
  make_dirs(dir / "m");
  Recorder r(dir.path(), kFSEventStreamCreateFlagUseCFTypes | kFSEventStreamCreateFlagNoDefer);
  ASSERT_TRUE(r.wait_ready());
  if (mount("dsstream", (dir / "m").c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount here: " << std::strerror(errno);
  ASSERT_TRUE(r.wait_for(dir / "m/", kFSEventStreamEventFlagMount));
  // What lies in the mounted file system is watched from now on.
  make_dirs(dir / "m/inner");
  ASSERT_TRUE(r.run_until([&] { return saw_plain(r, dir / "m/"); }));
  r.clear();
  touch(dir / "m/inner/f");
  EXPECT_TRUE(r.wait_for(dir / "m/inner/"));
  ASSERT_EQ(0, umount2((dir / "m").c_str(), MNT_DETACH));
  EXPECT_TRUE(r.wait_for(dir / "m/", kFSEventStreamEventFlagUnmount));
  // And the folder beneath is watched again.
  r.clear();
  touch(dir / "m/after");
  EXPECT_TRUE(r.wait_for(dir / "m/"));
}

// A root is watched through the folder it opened; once its stream stops,
// nothing is left holding that folder, so its file system can be unmounted
// (no detaching) while other streams keep the watches' instance open.
TEST(StreamMount, ARootsFileSystemUnmountsOnceItsStreamStops) {
  constexpr FSEventStreamCreateFlags kFlags = kFSEventStreamCreateFlagUseCFTypes |
                                              kFSEventStreamCreateFlagNoDefer |
                                              kFSEventStreamCreateFlagWatchRoot;
  TempDir dir;
  make_dirs(dir / "other");
  make_dirs(dir / "m");
  Recorder other(dir / "other", kFlags);
  ASSERT_TRUE(other.wait_ready());
  if (mount("dsstream", (dir / "m").c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount here: " << std::strerror(errno);
  make_dirs(dir / "m/root");
  {
    Recorder r(dir / "m/root", kFlags);
    ASSERT_TRUE(r.wait_ready());
    touch(dir / "m/root/f");
    EXPECT_TRUE(r.wait_for(dir / "m/root/"));
    // The root's own watch is of that folder: its removal is told.
    ASSERT_EQ(0, unlink((dir / "m/root/f").c_str()));
    ASSERT_EQ(0, rmdir((dir / "m/root").c_str()));
    EXPECT_TRUE(r.wait_for(dir / "m/root/", kFSEventStreamEventFlagRootChanged));
    make_dirs(dir / "m/root");
    ASSERT_TRUE(r.wait_for(dir / "m/root/", kFSEventStreamEventFlagRootChanged));
    r.clear();
    touch(dir / "m/root/g");
    EXPECT_TRUE(r.wait_for(dir / "m/root/"));
  }
  EXPECT_EQ(0, umount((dir / "m").c_str())) << std::strerror(errno);
  if (errno == EBUSY) umount2((dir / "m").c_str(), MNT_DETACH);
  // The other stream is unaffected.
  touch(dir / "other/f");
  EXPECT_TRUE(other.wait_for(dir / "other/"));
}

// A file system mounted with folders in it is watched folder by folder after
// the mount is told: a change in a folder whose watch is not in place yet is
// reported all the same, when its watch is.
TEST(StreamMount, ChangesBelowANewMountBeforeTheirWatchesAreReported) {
  constexpr int kFolders = 2000;
  TempDir dir, staging;
  make_dirs(dir / "m");
  if (mount("dsstream", staging.path().c_str(), "tmpfs", 0, "size=4m") != 0)
    GTEST_SKIP() << "cannot mount here: " << std::strerror(errno);
  for (int i = 0; i < kFolders; ++i) make_dirs(staging / ("d" + std::to_string(i)));
  Recorder r(dir.path(), kFSEventStreamCreateFlagUseCFTypes | kFSEventStreamCreateFlagNoDefer);
  ASSERT_TRUE(r.wait_ready());
  ASSERT_EQ(0, mount(staging.path().c_str(), (dir / "m").c_str(), nullptr, MS_BIND, nullptr));
  ASSERT_EQ(0, umount2(staging.path().c_str(), MNT_DETACH));  // the tree's mount alone holds it
  ASSERT_TRUE(r.wait_for(dir / "m/", kFSEventStreamEventFlagMount));
  std::set<std::string> missed;
  for (int i = 0; i < kFolders; ++i) {
    touch(dir / ("m/d" + std::to_string(i) + "/f"));
    missed.insert(dir / ("m/d" + std::to_string(i) + "/"));
  }
  r.run_until(
      [&] {
        for (const Event &e : r.events()) missed.erase(e.path);
        return missed.empty();
      },
      30);
  EXPECT_EQ(missed.size(), 0u) << "not reported, among others: " << *missed.begin();
  ASSERT_EQ(0, umount2((dir / "m").c_str(), MNT_DETACH));
}

}  // namespace
