// What a stream reports for changes anywhere in its tree: recursion, new
// folders, moves, symbolic links, very deep folders and the crawl window.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <set>
#include <thread>

#include "stream_support.h"

namespace {

constexpr FSEventStreamCreateFlags kFlags =
    kFSEventStreamCreateFlagUseCFTypes | kFSEventStreamCreateFlagNoDefer;

class StreamTree : public ::testing::Test {
 protected:
  TempDir dir;
  std::string at(const std::string &rel) const { return dir / rel; }
  // The event path of a folder below the temporary folder.
  std::string folder(const std::string &rel) const {
    return rel.empty() ? dir.path() + "/" : dir / rel + "/";
  }
};

TEST_F(StreamTree, ReportsTheFolderHoldingEachChangeAtEveryDepth) {
  make_dirs(at("a/b/c"));
  Recorder r(dir.path(), kFlags);
  ASSERT_TRUE(r.started());
  ASSERT_TRUE(r.wait_ready());
  struct Case {
    const char *what;
    std::function<void()> change;
    std::string folder;
  } cases[] = {
      {"file made in the root", [&] { touch(at("f")); }, folder("")},
      {"file made deep down", [&] { touch(at("a/b/c/f")); }, folder("a/b/c")},
      {"file written",
       [&] {
         int fd = open(at("a/b/c/f").c_str(), O_WRONLY | O_APPEND);
         ASSERT_EQ(1, write(fd, "x", 1));
         close(fd);
       },
       folder("a/b/c")},
      {"attributes of an entry", [&] { chmod(at("a/b/c").c_str(), 0700); }, folder("a/b")},
      {"file renamed", [&] { rename(at("a/b/c/f").c_str(), at("a/b/c/g").c_str()); },
       folder("a/b/c")},
      {"file removed", [&] { unlink(at("a/b/c/g").c_str()); }, folder("a/b/c")},
      {"folder removed", [&] { rmdir(at("a/b/c").c_str()); }, folder("a/b")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    r.clear();
    c.change();
    ASSERT_TRUE(r.wait_for(c.folder));
    // The whole-file-system mark cannot resolve the handle of a folder removed
    // before its last events were read, and says so for that folder alone.
    const bool whole_fs =
        std::string_view(platform_stream_backend(r.stream())) == "fanotify-filesystem";
    const std::string removed = folder("a/b/c");
    for (const Event &e : r.events()) {
      if (whole_fs && std::string_view(c.what) == "folder removed" && e.path == removed &&
          e.flags == (kFSEventStreamEventFlagMustScanSubDirs | kFSEventStreamEventFlagUserDropped))
        continue;
      EXPECT_EQ(0u, e.flags) << e.path;
      EXPECT_NE(0u, e.id);
    }
  }
}

TEST_F(StreamTree, EventsOfABatchHaveIncreasingIdsAndOneEntryPerFolder) {
  make_dirs(at("x"));
  Recorder r(dir.path(), kFlags, 0.3);
  ASSERT_TRUE(r.wait_ready());
  for (int i = 0; i < 50; ++i) touch(at("x/f" + std::to_string(i)));
  touch(at("g"));
  ASSERT_TRUE(r.run_until([&] { return r.saw(folder("x")) && r.saw(folder("")); }));
  std::set<std::string> seen;
  FSEventStreamEventId last = 0;
  for (const Event &e : r.events()) {
    EXPECT_GT(e.id, last);
    last = e.id;
  }
  for (const Batch &b : r.batches()) {
    seen.clear();
    for (const Event &e : b) EXPECT_TRUE(seen.insert(e.path).second) << e.path;
  }
}

// A folder made together with what is inside it, faster than any watch can
// be added: the folders are watched before they are read, so nothing is lost.
TEST_F(StreamTree, NewFolderRaceIsReportedEveryTime) {
  Recorder r(dir.path(), kFlags);
  ASSERT_TRUE(r.wait_ready());
  constexpr int kTries = 200;
  for (int i = 0; i < kTries; ++i) {
    std::string a = at("t" + std::to_string(i));
    ASSERT_EQ(0, mkdir(a.c_str(), 0755));
    ASSERT_EQ(0, mkdir((a + "/b").c_str(), 0755));
    ASSERT_EQ(0, mkdir((a + "/b/c").c_str(), 0755));
    int fd = open((a + "/b/c/f").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  for (int i = 0; i < kTries; ++i) {
    std::string c = folder("t" + std::to_string(i) + "/b/c");
    ASSERT_TRUE(r.wait_for(c)) << c;
  }
}

TEST_F(StreamTree, FollowsFoldersMovedInWithinAndOut) {
  TempDir outside;
  make_dirs(at("in/stay"));
  make_dirs(outside / "incoming/deep");
  Recorder r(dir.path(), kFlags);
  ASSERT_TRUE(r.wait_ready());

  // In: the folder and everything inside it are reported and watched.
  ASSERT_EQ(0, rename((outside / "incoming").c_str(), at("in/arrived").c_str()));
  ASSERT_TRUE(r.wait_for(folder("in")));
  ASSERT_TRUE(r.wait_for(folder("in/arrived/deep")));
  r.clear();
  touch(at("in/arrived/deep/f"));
  ASSERT_TRUE(r.wait_for(folder("in/arrived/deep")));

  // Within: changes are reported under the new path.
  ASSERT_EQ(0, rename(at("in/arrived").c_str(), at("moved").c_str()));
  ASSERT_TRUE(r.wait_for(folder("")));
  r.clear();
  touch(at("moved/deep/g"));
  ASSERT_TRUE(r.wait_for(folder("moved/deep")));
  for (const Event &e : r.events())
    EXPECT_EQ(std::string::npos, e.path.find("/arrived/")) << e.path;

  // Out: no longer watched; a change in the tree shows the stream still runs.
  ASSERT_EQ(0, rename(at("moved").c_str(), (outside / "gone").c_str()));
  ASSERT_TRUE(r.wait_for(folder("")));
  r.clear();
  touch(outside / "gone/deep/h");
  touch(at("in/stay/marker"));
  ASSERT_TRUE(r.wait_for(folder("in/stay")));
  r.run_for(0.2);
  for (const Event &e : r.events()) {
    EXPECT_EQ(std::string::npos, e.path.find("moved")) << e.path;
    EXPECT_EQ(std::string::npos, e.path.find("gone")) << e.path;
  }
  // A whole-file-system mark watches no folder in particular.
  if (std::string_view(platform_stream_backend(r.stream())) != "fanotify-filesystem") {
    EXPECT_EQ(3, platform_stream_watched_folders(r.stream()));  // the root, in, in/stay
  }
}

TEST_F(StreamTree, PathsThroughALinkedRootKeepTheLink) {
  make_dirs(at("real/sub"));
  ASSERT_EQ(0, symlink(at("real").c_str(), at("link").c_str()));
  Recorder r(at("link/./"), kFlags);
  ASSERT_TRUE(r.wait_ready());
  touch(at("real/sub/f"));
  ASSERT_TRUE(r.wait_for(folder("link/sub")));
  for (const Event &e : r.events()) EXPECT_EQ(0u, e.path.rfind(folder("link"), 0)) << e.path;
}

TEST_F(StreamTree, DoesNotFollowLinksBelowTheRoot) {
  TempDir elsewhere;
  make_dirs(at("w"));
  ASSERT_EQ(0, symlink(elsewhere.path().c_str(), at("w/link").c_str()));
  Recorder r(dir.path(), kFlags);
  ASSERT_TRUE(r.wait_ready());
  if (std::string_view(platform_stream_backend(r.stream())) != "fanotify-filesystem") {
    EXPECT_EQ(2, platform_stream_watched_folders(r.stream()));
  }
  touch(elsewhere / "f");
  touch(at("w/marker"));
  ASSERT_TRUE(r.wait_for(folder("w")));
  r.run_for(0.2);
  EXPECT_FALSE(r.saw(folder("w/link")));
}

// Deeper than the kernel's path limit: watched and reported all the same.
TEST_F(StreamTree, WatchesFoldersBeyondThePathLimit) {
  std::string name(200, 'd');
  std::string rel;
  int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  int levels = 0;
  while (dir.path().size() + rel.size() < PATH_MAX + 400) {
    ASSERT_EQ(0, mkdirat(fd, name.c_str(), 0755));
    int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    rel += (rel.empty() ? "" : "/") + name;
    ++levels;
  }
  Recorder r(dir.path(), kFlags);
  ASSERT_TRUE(r.wait_ready());
  if (std::string_view(platform_stream_backend(r.stream())) != "fanotify-filesystem") {
    EXPECT_EQ(levels + 1, platform_stream_watched_folders(r.stream()));
  }
  int file = openat(fd, "f", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(file, 0);
  close(file);
  ASSERT_TRUE(r.wait_for(folder(rel)));
  EXPECT_GT(folder(rel).size(), static_cast<std::size_t>(PATH_MAX));
  close(fd);
  // Too deep for a plain unlink from the top: take it apart from the bottom.
  int top = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  std::vector<int> chain{top};
  for (int i = 0; i < levels; ++i)
    chain.push_back(openat(chain.back(), name.c_str(), O_RDONLY | O_DIRECTORY));
  unlinkat(chain.back(), "f", 0);
  for (int i = levels; i > 0; --i) {
    close(chain[i]);
    unlinkat(chain[i - 1], name.c_str(), AT_REMOVEDIR);
  }
  close(top);
}

// Folders present at the start but changed before the crawl reached them are
// reported: the crawl reports every folder whose times are not older than the start.
TEST_F(StreamTree, ChangesDuringTheCrawlAreReported) {
  for (int i = 0; i < 400; ++i)
    make_dirs(at("p" + std::to_string(i % 20) + "/q" + std::to_string(i)));
  // Start returns at once, so that the changes meet the crawl.
  platform_set_stream_start_wait(0);
  Recorder r(dir.path(), kFlags);
  platform_set_stream_start_wait(-1);
  ASSERT_TRUE(r.started());
  // As early as possible: most of these land before their folder is watched.
  for (int i = 0; i < 400; i += 7)
    touch(at("p" + std::to_string(i % 20) + "/q" + std::to_string(i) + "/f"));
  ASSERT_TRUE(r.wait_ready());
  for (int i = 0; i < 400; i += 7) {
    std::string q = folder("p" + std::to_string(i % 20) + "/q" + std::to_string(i));
    EXPECT_TRUE(r.wait_for(q)) << q;
  }
}

// A folder made, filled and removed again while the crawl is under way is
// reported in its parent; one made again at the same path is watched.
TEST_F(StreamTree, AFolderMadeAndRemovedDuringTheCrawlLeavesItsSuccessorWatched) {
  constexpr int kFolders = 1000, kEvery = 40;
  for (int i = 0; i < kFolders; ++i) make_dirs(at("p" + std::to_string(i) + "/q"));
  Recorder r(dir.path(), kFlags);
  ASSERT_TRUE(r.started());
  auto fleeting = [](int i) { return "p" + std::to_string(i) + "/q/new"; };
  for (int i = 0; i < kFolders; i += kEvery) {
    make_dirs(at(fleeting(i) + "/deep"));
    touch(at(fleeting(i) + "/deep/f"));
    remove_all(at(fleeting(i)));
  }
  ASSERT_TRUE(r.wait_ready());
  for (int i = 0; i < kFolders; i += kEvery) {
    const std::string parent = folder("p" + std::to_string(i) + "/q");
    EXPECT_TRUE(r.wait_for(parent)) << parent;
  }
  for (int i = 0; i < kFolders; i += kEvery) make_dirs(at(fleeting(i) + "/deep"));
  r.run_for(0.3);
  r.clear();
  for (int i = 0; i < kFolders; i += kEvery) touch(at(fleeting(i) + "/deep/g"));
  for (int i = 0; i < kFolders; i += kEvery) {
    const std::string deep = folder(fleeting(i) + "/deep");
    EXPECT_TRUE(r.wait_for(deep)) << deep;
  }
}

// Folders moved from one end of the tree to the other while the crawl is
// under way, some while it is looking for them or for what is below them:
// each stays watched, with what is below it, at its new path.
TEST_F(StreamTree, FoldersMovedDuringTheCrawlStayWatchedWhereTheyWent) {
  constexpr int kFolders = 1000, kMoves = 60, kRounds = 4;
  for (int i = 0; i < kFolders; ++i) make_dirs(at("p" + std::to_string(i) + "/m/d"));
  // Start returns at once, so that the moves meet the crawl.
  platform_set_stream_start_wait(0);
  Recorder r(dir.path(), kFlags);
  platform_set_stream_start_wait(-1);
  ASSERT_TRUE(r.started());
  // From the first folders to the last and back, so that both directions
  // across the crawl's front are taken whichever end it starts at.
  auto from = [](int k) { return k % 2 ? k / 2 : kFolders - 1 - k / 2; };
  auto to = [](int k) { return k % 2 ? kFolders - 1 - k / 2 : k / 2; };
  auto moved = [&](int k) { return "p" + std::to_string(to(k)) + "/m" + std::to_string(from(k)); };
  // A round of moves at each quarter of the crawl (all at once on a backend
  // that is ready at once).
  const auto hang_guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int round = 0, k = 0; round < kRounds; ++round) {
    const long watched = 3L * kFolders * round / kRounds;
    while (!platform_stream_is_ready(r.stream()) &&
           platform_stream_watched_folders(r.stream()) < watched &&
           std::chrono::steady_clock::now() < hang_guard)
      std::this_thread::yield();
    for (; k < kMoves * (round + 1) / kRounds; ++k)
      ASSERT_EQ(0, rename(at("p" + std::to_string(from(k)) + "/m").c_str(), at(moved(k)).c_str()))
          << k;
  }
  ASSERT_TRUE(r.wait_ready());
  // What the moves themselves reported is not what is asked here.
  r.run_for(0.3);
  r.clear();
  for (int k = 0; k < kMoves; ++k) {
    touch(at(moved(k) + "/f"));
    touch(at(moved(k) + "/d/f"));
  }
  for (int k = 0; k < kMoves; ++k) {
    EXPECT_TRUE(r.wait_for(folder(moved(k)))) << moved(k);
    EXPECT_TRUE(r.wait_for(folder(moved(k) + "/d"))) << moved(k) << "/d";
  }
}

}  // namespace
