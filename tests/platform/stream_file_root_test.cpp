// A file as a stream's root, or a link to one: its own changes are told
// under its path, a folder put in its place (and a file put back) is a
// RootChanged and then watched, and a root that is neither file nor folder
// is refused at start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "stream_support.h"

namespace {

constexpr FSEventStreamEventFlags kCreated = kFSEventStreamEventFlagItemCreated;
constexpr FSEventStreamEventFlags kRemoved = kFSEventStreamEventFlagItemRemoved;
constexpr FSEventStreamEventFlags kRenamed = kFSEventStreamEventFlagItemRenamed;
constexpr FSEventStreamEventFlags kModified = kFSEventStreamEventFlagItemModified;
constexpr FSEventStreamEventFlags kMeta = kFSEventStreamEventFlagItemInodeMetaMod;
constexpr FSEventStreamEventFlags kFile = kFSEventStreamEventFlagItemIsFile;
constexpr FSEventStreamEventFlags kFileEvents = kFSEventStreamCreateFlagFileEvents;

void append(const std::string &path) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(1, write(fd, "x", 1));
  close(fd);
}

// Each change of the file, one after another, on one stream: the file root
// at `root`, the file itself at `file` (the same, or a link's target).
struct Change {
  const char *what;
  std::function<void(const std::string &file, const std::string &dir)> act;
  FSEventStreamEventFlags flags;  // file-level, besides the type; folder-level: the path alone
  bool typed;                     // whether the item is there to have a type
};

const Change kChanges[] = {
    {"written", [](auto &file, auto &) { append(file); }, kModified, true},
    {"attributes", [](auto &file, auto &) { chmod(file.c_str(), 0600); }, kMeta, true},
    {"saved over",
     [](auto &file, auto &dir) {
       touch(dir + "/.save");
       std::rename((dir + "/.save").c_str(), file.c_str());
     },
     kRenamed, true},
    {"removed", [](auto &file, auto &) { unlink(file.c_str()); }, kRemoved, false},
    {"made again", [](auto &file, auto &) { touch(file); }, kCreated, true},
    {"renamed away",
     [](auto &file, auto &dir) { std::rename(file.c_str(), (dir + "/away").c_str()); }, kRenamed,
     false},
};

// `type`: what the root's path is, a file or the link to it.
void each_change_is_told(const std::string &root, const std::string &file,
                         const std::string &file_dir, FSEventStreamCreateFlags flags,
                         FSEventStreamEventFlags type = kFile) {
  Recorder r(root, flags | kFSEventStreamCreateFlagNoDefer, 0.02);
  ASSERT_TRUE(r.started());
  ASSERT_TRUE(r.wait_ready());
  for (const Change &c : kChanges) {
    SCOPED_TRACE(c.what);
    r.clear();
    c.act(file, file_dir);
    const FSEventStreamEventFlags expected =
        (flags & kFileEvents) ? c.flags | (c.typed ? type : 0) : 0;
    EXPECT_TRUE(r.run_until([&] {
      for (const Event &e : r.events())
        if (e.path == root && (e.flags & expected) == expected) return true;
      return false;
    }));
    r.run_for(0.05);
    for (const Event &e : r.events()) EXPECT_EQ(root, e.path) << "only the root is told of";
  }
}

TEST(StreamFileRoot, EachChangeOfAFileRootIsToldUnderItsPath) {
  for (FSEventStreamCreateFlags flags : {kFileEvents, FSEventStreamCreateFlags{0}}) {
    SCOPED_TRACE(flags ? "file-level" : "folder-level");
    TempDir dir;
    touch(dir / "f");
    touch(dir / "other");
    wait_for_file_clock_tick();
    each_change_is_told(dir / "f", dir / "f", dir.path(), flags);
  }
}

TEST(StreamFileRoot, ALinkToAFileIsWatchedAsThatFile) {
  TempDir dir, target;
  touch(target / "f");
  ASSERT_EQ(0, symlink((target / "f").c_str(), (dir / "link").c_str()));
  wait_for_file_clock_tick();
  each_change_is_told(dir / "link", target / "f", target.path(), kFileEvents,
                      kFSEventStreamEventFlagItemIsSymlink);
}

// File to folder and back: each turn is a RootChanged, and what comes then
// is watched as the root now is.
TEST(StreamFileRoot, AFileRootReplacedByAFolderAndBackGoesOn) {
  for (FSEventStreamCreateFlags flags : {kFileEvents, FSEventStreamCreateFlags{0}}) {
    SCOPED_TRACE(flags ? "file-level" : "folder-level");
    TempDir dir;
    const std::string root = dir / "f";
    touch(root);
    wait_for_file_clock_tick();
    Recorder r(root, flags | kFSEventStreamCreateFlagNoDefer, 0.02);
    ASSERT_TRUE(r.wait_ready());
    const auto root_changed = [&] { return r.saw(root + "/", kFSEventStreamEventFlagRootChanged); };

    unlink(root.c_str());
    make_dirs(root);
    ASSERT_TRUE(r.run_until(root_changed));
    r.run_for(0.1);
    r.clear();
    touch(root + "/inside");
    EXPECT_TRUE(flags ? r.wait_for(root + "/inside", kCreated) : r.wait_for(root + "/"));

    remove_all(root);
    touch(root);
    ASSERT_TRUE(r.run_until(root_changed));
    r.run_for(0.1);
    r.clear();
    append(root);
    EXPECT_TRUE(r.wait_for(root, flags ? kModified : 0));
  }
}

TEST(StreamFileRoot, ARootThatIsNeitherFileNorFolderIsRefusedAtStart) {
  TempDir dir;
  ASSERT_EQ(0, mkfifo((dir / "fifo").c_str(), 0644));
  int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (dir / "sock").c_str());
  ASSERT_EQ(0, bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr));
  for (const std::string &root : {dir / "fifo", dir / "sock", std::string("/dev/null")}) {
    for (FSEventStreamCreateFlags flags : {kFileEvents, FSEventStreamCreateFlags{0}}) {
      Recorder r(root, flags);
      ASSERT_NE(nullptr, r.stream()) << root;
      EXPECT_FALSE(r.started()) << root;
      EXPECT_EQ(1, platform_stream_unwatched_folders(r.stream(), kPlatformUnwatchedOtherCause))
          << root;
    }
  }
  close(sock);
}

}  // namespace
