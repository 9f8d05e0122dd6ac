// Streams set to watch their folder alone: one kernel watch or mark, whatever
// lies below, and only the folder's own entries reported.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "kernel_watches.h"
#include "stream_support.h"

namespace {

constexpr FSEventStreamCreateFlags kFlags =
    kFSEventStreamCreateFlagUseCFTypes | kFSEventStreamCreateFlagNoDefer;

void single_folder(FSEventStreamRef stream) {
  ASSERT_TRUE(platform_stream_set_single_folder(stream, true));
}

class StreamSingleFolder : public ::testing::Test {
 protected:
  TempDir dir;
  std::string at(const std::string &rel) const { return dir / rel; }
  std::string root() const { return dir.path() + "/"; }

  // Makes a change in the root after `change` and waits for it: by then
  // whatever `change` gave has been delivered too.
  bool settle(Recorder &r) {
    touch(at("settle." + std::to_string(++settles_)));
    return r.wait_for(root());
  }

 private:
  int settles_ = 0;
};

TEST_F(StreamSingleFolder, ReportsTheFoldersOwnEntriesAndNothingBelow) {
  make_dirs(at("a/b"));
  wait_for_file_clock_tick();  // out of the clock tick the stream starts in
  Recorder r(dir.path(), kFlags, 0.05, nullptr, single_folder);
  ASSERT_TRUE(r.started());
  ASSERT_TRUE(r.wait_ready());
  struct Case {
    const char *what;
    std::function<void()> change;
    bool in_root;
  } cases[] = {
      {"file made", [&] { touch(at("f")); }, true},
      {"file written",
       [&] {
         int fd = open(at("f").c_str(), O_WRONLY | O_APPEND);
         ASSERT_EQ(1, write(fd, "x", 1));
         close(fd);
       },
       true},
      {"attributes of a subfolder", [&] { chmod(at("a").c_str(), 0700); }, true},
      {"folder made", [&] { make_dirs(at("new")); }, true},
      {"folder renamed", [&] { rename(at("new").c_str(), at("renamed").c_str()); }, true},
      {"file made in a subfolder", [&] { touch(at("a/f")); }, false},
      {"file made deeper down", [&] { touch(at("a/b/f")); }, false},
      {"file made in a folder made after the start", [&] { touch(at("renamed/f")); }, false},
      {"folder made in a subfolder", [&] { make_dirs(at("a/c")); }, false},
      {"folder removed", [&] { remove_all(at("renamed")); }, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    r.clear();
    c.change();
    if (c.in_root) {
      ASSERT_TRUE(r.wait_for(root()));
    } else {
      ASSERT_TRUE(settle(r));
    }
    for (const Event &e : r.events()) {
      EXPECT_EQ(root(), e.path);
      EXPECT_EQ(0u, e.flags);
    }
  }
}

TEST_F(StreamSingleFolder, HoldsOneKernelWatchWhateverLiesBelow) {
  for (int i = 0; i < 30; ++i) make_dirs(at("d" + std::to_string(i) + "/inner"));
  const std::string backend = [&] {
    Recorder r(dir.path(), kFlags, 0.05, nullptr, single_folder);
    EXPECT_TRUE(r.started());
    EXPECT_TRUE(r.wait_ready());
    const char *name = platform_stream_backend(r.stream());
    std::string named = name ? name : "";
    KernelWatches held = kernel_watches();
    if (named == "inotify") {
      EXPECT_EQ(1, held.inotify_watches);
    } else if (named == "fanotify-marks") {
      EXPECT_EQ(1, held.fanotify_marks);
    } else {
      // The file system's one mark is no folder's; once handed over, the
      // folder's own.
      EXPECT_LE(held.fanotify_marks, 1);
    }
    EXPECT_EQ(1, platform_stream_watched_folders(r.stream()));
    return named;
  }();
  // The same tree watched whole costs a watch or mark per folder: what is
  // counted above is what the folders cost.
  Recorder whole(dir.path(), kFlags);
  ASSERT_TRUE(whole.wait_ready());
  KernelWatches held = kernel_watches();
  if (backend == "inotify") {
    EXPECT_GE(held.inotify_watches, 61);
  } else if (backend == "fanotify-marks") {
    EXPECT_GE(held.fanotify_marks, 61);
  }
}

TEST_F(StreamSingleFolder, IsSetBeforeTheStartOnly) {
  EXPECT_FALSE(platform_stream_set_single_folder(nullptr, true));
  make_dirs(at("old"));
  wait_for_file_clock_tick();  // out of the clock tick the stream starts in
  Recorder r(dir.path(), kFlags);
  ASSERT_TRUE(r.started());
  EXPECT_FALSE(platform_stream_set_single_folder(r.stream(), true));
  // Still the whole tree: a folder there at the start, and one made once the
  // crawl is over (a single-folder stream reports neither). Each is changed
  // by a file of its own that nothing has made before, so the change makes
  // an event whatever the stream had seen until then.
  ASSERT_TRUE(r.wait_ready());
  make_dirs(at("new"));
  ASSERT_TRUE(r.wait_for(root()));
  for (const char *folder : {"old", "new"}) {
    SCOPED_TRACE(folder);
    r.clear();
    touch(at(std::string(folder) + "/f"));
    EXPECT_TRUE(r.wait_for(at(std::string(folder) + "/")));
  }
}

TEST_F(StreamSingleFolder, KeepsWatchingTheRootsPathWithWatchRoot) {
  make_dirs(at("root/sub"));
  Recorder r(at("root"), kFlags | kFSEventStreamCreateFlagWatchRoot, 0.05, nullptr, single_folder);
  ASSERT_TRUE(r.started());
  ASSERT_TRUE(r.wait_ready());
  const std::string event = at("root/");
  ASSERT_EQ(0, rename(at("root").c_str(), at("away").c_str()));
  ASSERT_TRUE(r.wait_for(event, kFSEventStreamEventFlagRootChanged));
  make_dirs(at("root/again"));
  r.clear();
  // Back again: its own entries are reported, what lies below still is not.
  for (int i = 0; i < 50 && !r.saw(event); ++i) {
    touch(at("root/f"));
    r.run_for(0.1);
  }
  ASSERT_TRUE(r.saw(event));
  touch(at("root/again/f"));
  touch(at("root/g"));
  ASSERT_TRUE(r.run_until([&] { return r.events().size() >= 1; }));
  r.run_for(0.2);
  for (const Event &e : r.events()) EXPECT_EQ(event, e.path);
}

}  // namespace
