// WatchRoot: the watched folder, or one above it, moved, renamed or deleted,
// and made again.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "stream_support.h"

namespace {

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

}  // namespace
