// Exclusion paths: folders left out of a stream, unwatched where the
// backend allows it, for folder-level and file-level streams alike.
#include <gtest/gtest.h>
#include <unistd.h>

#include "stream_support.h"

namespace {

void ignore(ConstFSEventStreamRef, void *, size_t, void *, const FSEventStreamEventFlags[],
            const FSEventStreamEventId[]) {}

// An array of strings that keeps them: released with it by release().
CFArrayRef strings_of(const std::vector<std::string> &paths) {
  std::vector<const void *> values;
  for (const std::string &p : paths)
    values.push_back(
        CFStringCreateWithCString(kCFAllocatorDefault, p.c_str(), kCFStringEncodingUTF8));
  return CFArrayCreate(kCFAllocatorDefault, values.data(), static_cast<CFIndex>(values.size()),
                       nullptr);
}

void release(CFArrayRef array) {
  for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) CFRelease(CFArrayGetValueAtIndex(array, i));
  CFRelease(array);
}

TEST(StreamExclusions, UpToEightAbsolutePathsBeforeTheStart) {
  TempDir dir;
  CFArrayRef roots = strings_of({dir.path()});
  FSEventStreamRef s = FSEventStreamCreate(kCFAllocatorDefault, ignore, nullptr, roots,
                                           kFSEventStreamEventIdSinceNow, 0.1, 0);
  release(roots);
  ASSERT_NE(nullptr, s);
  const std::vector<std::string> eight(8, dir / "x");
  struct Case {
    const char *what;
    std::vector<std::string> paths;
    bool taken;
  } cases[] = {
      {"nine", std::vector<std::string>(9, dir / "x"), false},
      {"a relative path", {dir / "x", "x"}, false},
      {"an empty path", {""}, false},
      {"eight", eight, true},
      {"none", {}, true},
  };
  for (const Case &c : cases) {
    CFArrayRef paths = strings_of(c.paths);
    EXPECT_EQ(c.taken, bool(FSEventStreamSetExclusionPaths(s, paths))) << c.what;
    release(paths);
  }
  EXPECT_FALSE(FSEventStreamSetExclusionPaths(s, nullptr));
  EXPECT_FALSE(FSEventStreamSetExclusionPaths(nullptr, nullptr));
  FSEventStreamScheduleWithRunLoop(s, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
  ASSERT_TRUE(FSEventStreamStart(s));
  CFArrayRef late = strings_of({dir / "x"});
  EXPECT_FALSE(FSEventStreamSetExclusionPaths(s, late));
  release(late);
  FSEventStreamStop(s);
  FSEventStreamInvalidate(s);
  FSEventStreamRelease(s);
}

// Changes in an excluded tree, made before and after the start, are not
// reported; with a watch or mark per folder, it costs none.
TEST(StreamExclusions, AnExcludedTreeIsNeitherWatchedNorReported) {
  for (FSEventStreamCreateFlags flags : {0u, unsigned(kFSEventStreamCreateFlagFileEvents)}) {
    SCOPED_TRACE(flags ? "file level" : "folder level");
    TempDir dir;
    make_dirs(dir / "keep/a");
    make_dirs(dir / "keep/node_modules/m/n");
    make_dirs(dir / "skip/b/c");
    wait_for_file_clock_tick();
    // Spelt loosely: cleaned like the stream's own paths.
    CFArrayRef excluded =
        strings_of({dir / "skip/", dir.path() + "//keep/./node_modules", "/elsewhere/entirely"});
    Recorder r(dir.path(), flags, 0.02, nullptr, [&](FSEventStreamRef s) {
      EXPECT_TRUE(FSEventStreamSetExclusionPaths(s, excluded));
    });
    release(excluded);
    ASSERT_TRUE(r.wait_ready());
    const std::string backend = platform_stream_backend(r.stream());
    if (backend != "fanotify-filesystem") {
      EXPECT_EQ(3, platform_stream_watched_folders(r.stream()));
    }
    touch(dir / "skip/b/c/f");
    make_dirs(dir / "skip/new/deeper");
    touch(dir / "skip/new/deeper/f");
    touch(dir / "keep/node_modules/m/f");
    touch(dir / "keep/a/f");
    ASSERT_TRUE(r.run_until([&] { return r.saw(flags ? dir / "keep/a/f" : dir / "keep/a/"); }));
    r.run_for(0.2);
    for (const Event &e : r.events()) {
      EXPECT_EQ(std::string::npos, e.path.find("/skip")) << e.path;
      EXPECT_EQ(std::string::npos, e.path.find("node_modules")) << e.path;
    }
    if (backend != "fanotify-filesystem") {
      EXPECT_EQ(3, platform_stream_watched_folders(r.stream()));
    }
  }
}

// A name left out wherever it lies: at the top, deep down, and in a folder
// made after the start; a file or folder whose name only begins like it is
// kept. Names that are not one path component are refused.
TEST(StreamExclusions, FoldersOfAnExcludedNameAreLeftOutWhereverTheyLie) {
  for (FSEventStreamCreateFlags flags : {0u, unsigned(kFSEventStreamCreateFlagFileEvents)}) {
    SCOPED_TRACE(flags ? "file level" : "folder level");
    TempDir dir;
    make_dirs(dir / "node_modules/x/y");
    make_dirs(dir / "src/lib/node_modules/z");
    make_dirs(dir / "src/node_modules_not");
    wait_for_file_clock_tick();
    Recorder r(dir.path(), flags, 0.02, nullptr, [&](FSEventStreamRef s) {
      for (const std::vector<std::string> &refused :
           {std::vector<std::string>{"a/b"}, {""}, {"."}, {".."}, {"node_modules", "x/"}}) {
        CFArrayRef names = strings_of(refused);
        EXPECT_FALSE(platform_stream_exclude_folder_names(s, names)) << refused.back();
        release(names);
      }
      CFArrayRef names = strings_of({"node_modules"});
      EXPECT_TRUE(platform_stream_exclude_folder_names(s, names));
      release(names);
    });
    ASSERT_TRUE(r.wait_ready());
    const std::string backend = platform_stream_backend(r.stream());
    // The root, src, src/lib and src/node_modules_not.
    if (backend != "fanotify-filesystem") {
      EXPECT_EQ(4, platform_stream_watched_folders(r.stream()));
    }
    touch(dir / "node_modules/x/y/f");
    touch(dir / "src/lib/node_modules/z/f");
    make_dirs(dir / "src/new/node_modules/w");
    touch(dir / "src/new/node_modules/w/f");
    touch(dir / "src/new/f");
    touch(dir / "src/node_modules_not/f");
    ASSERT_TRUE(r.run_until([&] { return r.saw(flags ? dir / "src/new/f" : dir / "src/new/"); }));
    ASSERT_TRUE(r.run_until([&] {
      return r.saw(flags ? dir / "src/node_modules_not/f" : dir / "src/node_modules_not/");
    }));
    r.run_for(0.2);
    for (const Event &e : r.events())
      EXPECT_EQ(std::string::npos, e.path.find("/node_modules/")) << e.path;
    // src/new joined; its node_modules did not.
    if (backend != "fanotify-filesystem") {
      EXPECT_EQ(5, platform_stream_watched_folders(r.stream()));
    }
    CFArrayRef late = strings_of({"x"});
    EXPECT_FALSE(platform_stream_exclude_folder_names(r.stream(), late));
    release(late);
  }
}

}  // namespace
