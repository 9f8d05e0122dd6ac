// File systems mounted and unmounted inside a watched tree.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "stream_support.h"

namespace {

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
  ASSERT_TRUE(r.wait_for(dir / "m/"));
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

}  // namespace
