// The fanotify backend: its record decoder and handle cache on their own,
// and, on real streams, what only fanotify gives: who made a change, and one
// mark for a whole file system.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <kernel_records/fanotify_decoder.h>
#include <kernel_records/fanotify_handle_cache.h>
#include <linux/kcmp.h>
#include <spawn.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "environment_setting.h"
#include "private_file_system.h"
#include "stream_support.h"

extern char **environ;

namespace {

using platform::fsevents::decode_fanotify;
using platform::fsevents::FanotifyEvent;
using platform::fsevents::HandleCache;

// --- Decoder ---------------------------------------------------------------

// Builds event buffers the way the kernel lays them out.
struct Bytes {
  std::string data;
  template <class T>
  void put(T value) {
    data.append(reinterpret_cast<const char *>(&value), sizeof value);
  }
  // Metadata; event_len is patched by end_event().
  std::size_t begin_event(std::uint64_t mask, std::int32_t pid = 42) {
    std::size_t at = data.size();
    put<std::uint32_t>(0);
    put<std::uint8_t>(FANOTIFY_METADATA_VERSION);
    put<std::uint8_t>(0);
    put<std::uint16_t>(24);
    put<std::uint64_t>(mask);
    put<std::int32_t>(FAN_NOFD);
    put<std::int32_t>(pid);
    return at;
  }
  void end_event(std::size_t at) {
    auto len = static_cast<std::uint32_t>(data.size() - at);
    std::memcpy(data.data() + at, &len, sizeof len);
  }
  // A handle record with a 8-byte handle `h` and optional name.
  void dir_record(std::uint8_t type, char h, const char *name) {
    std::string body(8, 'F');  // file system id
    std::uint32_t handle_bytes = 8;
    std::int32_t handle_type = 1;
    body.append(reinterpret_cast<const char *>(&handle_bytes), 4);
    body.append(reinterpret_cast<const char *>(&handle_type), 4);
    body.append(8, h);
    if (name) body.append(name, std::strlen(name) + 1);
    while ((body.size() + 4) % 4) body += '\0';
    put<std::uint8_t>(type);
    put<std::uint8_t>(0);
    put<std::uint16_t>(static_cast<std::uint16_t>(body.size() + 4));
    data += body;
  }
};

std::string create_event(const char *name = "f") {
  Bytes b;
  std::size_t at = b.begin_event(FAN_CREATE);
  b.dir_record(FAN_EVENT_INFO_TYPE_DFID_NAME, 'a', name);
  b.end_event(at);
  return b.data;
}

TEST(FanotifyDecoder, ReadsEventsRenamesAndOverflows) {
  Bytes b;
  std::size_t at = b.begin_event(FAN_CREATE | FAN_ONDIR, 7);
  b.dir_record(FAN_EVENT_INFO_TYPE_DFID_NAME, 'a', "sub");
  b.end_event(at);
  at = b.begin_event(FAN_RENAME);
  b.dir_record(FAN_EVENT_INFO_TYPE_OLD_DFID_NAME, 'a', "old");
  b.dir_record(99, 'z', nullptr);  // a kind not known here: skipped
  b.dir_record(FAN_EVENT_INFO_TYPE_NEW_DFID_NAME, 'b', "new");
  b.end_event(at);
  at = b.begin_event(FAN_ATTRIB | FAN_ONDIR);
  b.dir_record(FAN_EVENT_INFO_TYPE_DFID, 'c', nullptr);
  b.end_event(at);
  at = b.begin_event(FAN_Q_OVERFLOW);
  b.end_event(at);
  // A folder's removal names the folder itself as its target.
  at = b.begin_event(FAN_DELETE | FAN_ONDIR);
  b.dir_record(FAN_EVENT_INFO_TYPE_DFID_NAME, 'a', "sub");
  b.dir_record(FAN_EVENT_INFO_TYPE_FID, 'd', nullptr);
  b.end_event(at);
  // A link count changed: the object alone.
  at = b.begin_event(FAN_ATTRIB);
  b.dir_record(FAN_EVENT_INFO_TYPE_FID, 'e', nullptr);
  b.end_event(at);

  std::vector<FanotifyEvent> out;
  ASSERT_TRUE(decode_fanotify(b.data, out));
  ASSERT_EQ(6u, out.size());
  EXPECT_EQ(FAN_CREATE | FAN_ONDIR, out[0].mask);
  EXPECT_EQ(7, out[0].pid);
  EXPECT_EQ("sub", out[0].dir.name);
  EXPECT_EQ(24u, out[0].dir.key.size());  // id, length, type, bytes
  EXPECT_EQ(16u, out[0].dir.handle.size());
  EXPECT_EQ("old", out[1].dir.name);
  EXPECT_EQ("new", out[1].new_dir.name);
  EXPECT_NE(out[1].dir.key, out[1].new_dir.key);
  EXPECT_EQ(out[0].dir.key, out[1].dir.key);
  EXPECT_TRUE(out[2].dir.name.empty());
  EXPECT_FALSE(out[2].dir.key.empty());
  EXPECT_TRUE(out[3].mask & FAN_Q_OVERFLOW);
  EXPECT_TRUE(out[0].target.empty());
  EXPECT_EQ("sub", out[4].dir.name);
  ASSERT_EQ(24u, out[4].target.size());
  EXPECT_EQ(std::string(8, 'd'), out[4].target.substr(16));
  EXPECT_TRUE(out[5].dir.key.empty());
  EXPECT_EQ(24u, out[5].target.size());
}

// Each crafted fault stops decoding at the bad event; the good event before
// it stands. Run under the sanitizers, any read past the buffer fails too.
TEST(FanotifyDecoder, RefusesMalformedRecordsWithoutReadingPastThem) {
  auto patch = [](std::string s, std::size_t at, auto value) {
    std::memcpy(s.data() + at, &value, sizeof value);
    return s;
  };
  const std::string good = create_event();
  const std::size_t record = 24;  // the info record follows the metadata
  struct Case {
    const char *what;
    std::string bad;
  };
  Bytes two_dirs;
  std::size_t at = two_dirs.begin_event(FAN_CREATE);
  two_dirs.dir_record(FAN_EVENT_INFO_TYPE_DFID_NAME, 'a', "f");
  two_dirs.dir_record(FAN_EVENT_INFO_TYPE_DFID_NAME, 'b', "g");
  two_dirs.end_event(at);
  Bytes two_targets;
  at = two_targets.begin_event(FAN_DELETE);
  two_targets.dir_record(FAN_EVENT_INFO_TYPE_DFID_NAME, 'a', "f");
  two_targets.dir_record(FAN_EVENT_INFO_TYPE_FID, 'b', nullptr);
  two_targets.dir_record(FAN_EVENT_INFO_TYPE_FID, 'c', nullptr);
  two_targets.end_event(at);
  Bytes no_dir;
  at = no_dir.begin_event(FAN_MODIFY);
  no_dir.end_event(at);
  const std::vector<Case> cases = {
      {"metadata cut short", good.substr(0, 20)},
      {"event longer than the buffer", good.substr(0, good.size() - 1)},
      {"event shorter than its metadata", patch(good, 0, std::uint32_t{16})},
      {"metadata length below its size", patch(good, 6, std::uint16_t{8})},
      {"metadata length past the event", patch(good, 6, std::uint16_t{200})},
      {"unknown version", patch(good, 4, std::uint8_t{2})},
      {"record length below its header", patch(good, record + 2, std::uint16_t{2})},
      {"record length past the event", patch(good, record + 2, std::uint16_t{400})},
      {"record too short for a handle", patch(good, record + 2, std::uint16_t{12})},
      {"handle longer than its record", patch(good, record + 12, std::uint32_t{4096})},
      {"empty handle", patch(good, record + 12, std::uint32_t{0})},
      {"name without its end",
       patch(good, record + 4 + 24 + 1, std::array<char, 3>{'x', 'x', 'x'})},
      {"name with a slash", create_event("a/b")},
      {"name going up", create_event("..")},
      {"empty name", create_event("")},
      {"two directories", two_dirs.data},
      {"two targets", two_targets.data},
      {"no directory", no_dir.data},
  };
  for (const Case &c : cases) {
    std::vector<FanotifyEvent> out;
    // Exactly the length of the bad bytes, in a buffer of their own.
    std::string buffer = good + c.bad;
    std::vector<char> exact(buffer.begin(), buffer.end());
    EXPECT_FALSE(decode_fanotify(std::string_view(exact.data(), exact.size()), out)) << c.what;
    ASSERT_GE(out.size(), 1u) << c.what;
    EXPECT_EQ("f", out[0].dir.name) << c.what;
  }
  std::vector<FanotifyEvent> out;
  EXPECT_TRUE(decode_fanotify({}, out));
  EXPECT_TRUE(out.empty());
}

// --- Handle cache --------------------------------------------------------------

TEST(FanotifyHandleCache, FollowsRenamesAndRemovalsOfWholeSubtrees) {
  HandleCache cache;
  cache.set_inside("k-a", "a");
  cache.set_inside("k-ab", "a/b");
  cache.set_inside("k-abc", "a/b/c");
  cache.set_inside("k-ab-x", "a/b-x");  // sorts between "a/b" and "a/b/"
  cache.set_inside("k-ab0", "a/b0");
  cache.set_outside("k-out");

  cache.moved("a/b", "z");
  EXPECT_EQ("z", cache.path(*cache.find("k-ab")));
  EXPECT_EQ("z/c", cache.path(*cache.find("k-abc")));
  EXPECT_EQ("a/b-x", cache.path(*cache.find("k-ab-x")));
  EXPECT_EQ("a/b0", cache.path(*cache.find("k-ab0")));

  // A folder moved onto another replaces it.
  cache.set_inside("k-y", "y");
  cache.moved("z", "y");
  EXPECT_EQ(nullptr, cache.find("k-y"));
  EXPECT_EQ("y/c", cache.path(*cache.find("k-abc")));

  cache.removed("a");
  EXPECT_EQ(nullptr, cache.find("k-a"));
  EXPECT_EQ(nullptr, cache.find("k-ab-x"));
  EXPECT_EQ(nullptr, cache.find("k-ab0"));
  EXPECT_EQ("y", cache.path(*cache.find("k-ab")));
  EXPECT_EQ(2u, cache.inside_count());

  // A folder moved in from outside may hold anything known to be outside.
  ASSERT_NE(nullptr, cache.find("k-out"));
  EXPECT_FALSE(cache.find("k-out")->inside());
  cache.forget_outside();
  EXPECT_EQ(nullptr, cache.find("k-out"));
  EXPECT_EQ("y", cache.path(*cache.find("k-ab")));

  // One handle, one path; one path, one handle.
  cache.set_inside("k-new", "y");
  EXPECT_EQ(nullptr, cache.find("k-ab"));
  EXPECT_EQ("y", cache.path(*cache.find("k-new")));

  // A handle learnt again elsewhere, or outside, gives up its old path.
  cache.set_inside("k-new", "w/v");
  cache.set_inside("k-other", "y");
  EXPECT_EQ("w/v", cache.path(*cache.find("k-new")));
  EXPECT_EQ("y/c", cache.path(*cache.find("k-abc")));
  cache.set_outside("k-new");
  EXPECT_FALSE(cache.find("k-new")->inside());
  cache.removed("w");
  EXPECT_EQ("y", cache.path(*cache.find("k-other")));
  EXPECT_EQ(2u, cache.inside_count());
}

// Folders learnt without the folders above them, names and handles too long
// to be kept inline, and enough of them that the indexes grow and records are
// reused.
TEST(FanotifyHandleCache, KeepsEveryPathThroughGapsLongNamesAndGrowth) {
  HandleCache cache;
  const std::string long_name(200, 'n');
  const std::string long_key(150, 'k');
  cache.set_inside("k-deep", "p/q/r/s");  // nothing above it known
  cache.set_inside(long_key, "p/" + long_name);
  EXPECT_EQ("p/q/r/s", cache.path(*cache.find("k-deep")));
  EXPECT_EQ("p/" + long_name, cache.path(*cache.find(long_key)));
  EXPECT_EQ(2u, cache.inside_count());
  // Keys alike in their first bytes (one file system's) stay apart.
  cache.set_inside("fsid....head....A", "p/a");
  cache.set_inside("fsid....head....B", "p/b");
  cache.set_outside("fsid....head....C");
  EXPECT_EQ("p/a", cache.path(*cache.find("fsid....head....A")));
  EXPECT_EQ("p/b", cache.path(*cache.find("fsid....head....B")));
  EXPECT_FALSE(cache.find("fsid....head....C")->inside());
  EXPECT_EQ(nullptr, cache.find("fsid....head....D"));
  cache.removed("p/a");
  cache.removed("p/b");

  // A move of a folder never learnt carries what was learnt below it.
  cache.moved("p/q", "p/" + long_name + "/q2");
  EXPECT_EQ("p/" + long_name + "/q2/r/s", cache.path(*cache.find("k-deep")));
  cache.moved("p/" + long_name, "short");
  EXPECT_EQ("short/q2/r/s", cache.path(*cache.find("k-deep")));
  EXPECT_EQ("short", cache.path(*cache.find(long_key)));

  // Thousands of folders, removed and learnt again in turn.
  auto key_of = [](int i) { return "key-" + std::to_string(i) + std::string(20, 'x'); };
  auto path_of = [](int i) { return "t/" + std::to_string(i % 50) + "/" + std::to_string(i); };
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 5000; ++i) cache.set_inside(key_of(i), path_of(i));
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(path_of(i), cache.path(*cache.find(key_of(i))));
    EXPECT_EQ(5002u, cache.inside_count());
    cache.removed("t/3");
    EXPECT_EQ(nullptr, cache.find(key_of(3)));
    EXPECT_EQ(nullptr, cache.find(key_of(4953)));
    EXPECT_EQ(path_of(4), cache.path(*cache.find(key_of(4))));
    EXPECT_EQ(4902u, cache.inside_count());
    cache.removed("t");
  }
  EXPECT_EQ(2u, cache.inside_count());
  EXPECT_EQ("short/q2/r/s", cache.path(*cache.find("k-deep")));
  EXPECT_EQ("short", cache.path(*cache.find(long_key)));

  // The root is a folder like any other, and a removal of it takes all.
  cache.set_inside("k-root", "");
  EXPECT_EQ("", cache.path(*cache.find("k-root")));
  cache.removed("");
  EXPECT_EQ(nullptr, cache.find("k-deep"));
  EXPECT_EQ(0u, cache.inside_count());
  cache.set_inside("k-deep", "again");
  EXPECT_EQ("again", cache.path(*cache.find("k-deep")));
}

// --- Streams -------------------------------------------------------------------

constexpr FSEventStreamCreateFlags kFlags =
    kFSEventStreamCreateFlagUseCFTypes | kFSEventStreamCreateFlagNoDefer;

// Forces a backend for the streams a test starts.
class ForcedBackend {
 public:
  explicit ForcedBackend(const char *name) { setenv("DIRSENTRY_BACKEND", name, 1); }
  ~ForcedBackend() { unsetenv("DIRSENTRY_BACKEND"); }
};

// Creates `path` from another process.
void touch_from_child(const std::string &path) {
  pid_t pid;
  const char *argv[] = {"touch", path.c_str(), nullptr};
  ASSERT_EQ(0, posix_spawnp(&pid, "touch", nullptr, nullptr, const_cast<char **>(argv), environ));
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

class FanotifyStream : public ::testing::TestWithParam<const char *> {
 protected:
  void SetUp() override {
    if (geteuid() != 0 && std::string(GetParam()) == "fanotify-filesystem")
      GTEST_SKIP() << "a whole-file-system mark needs CAP_SYS_ADMIN";
  }
  std::string folder(const std::string &rel) const {
    return rel.empty() ? dir.path() + "/" : dir / rel + "/";
  }
  // Past the start: folders just made are reported by the initial crawl, as
  // changed around the start.
  static void settle(Recorder &r) {
    ASSERT_TRUE(r.wait_ready());
    r.run_for(0.1);
    r.clear();
  }

  ForcedBackend backend{GetParam()};
  TempDir dir;
};

TEST_P(FanotifyStream, IgnoreSelfDropsOwnChangesAndKeepsAChildProcesses) {
  make_dirs(dir / "mine");
  make_dirs(dir / "marker");
  Recorder r(dir.path(), kFlags | kFSEventStreamCreateFlagIgnoreSelf);
  ASSERT_TRUE(r.started());
  ASSERT_STREQ(GetParam(), platform_stream_backend(r.stream()));
  settle(r);
  touch(dir / "mine/own");
  // The kernel queues in order: once the child's later change is in, ours
  // has been read and dropped.
  touch_from_child(dir / "marker/theirs");
  ASSERT_TRUE(r.wait_for(folder("marker")));
  r.run_for(0.1);
  EXPECT_FALSE(r.saw(folder("mine")));
  touch_from_child(dir / "mine/theirs");
  EXPECT_TRUE(r.wait_for(folder("mine")));
}

// File-level streams know who made each item's change the same way.
TEST_P(FanotifyStream, AFileLevelStreamIgnoresItsOwnChangesToo) {
  Recorder r(dir.path(),
             kFlags | kFSEventStreamCreateFlagIgnoreSelf | kFSEventStreamCreateFlagFileEvents);
  ASSERT_TRUE(r.started());
  ASSERT_STREQ(GetParam(), platform_stream_backend(r.stream()));
  settle(r);
  touch(dir / "own");
  touch_from_child(dir / "theirs");
  ASSERT_TRUE(r.wait_for(dir / "theirs", kFSEventStreamEventFlagItemCreated));
  r.run_for(0.1);
  EXPECT_FALSE(r.saw(dir / "own"));
}

TEST_P(FanotifyStream, WithoutIgnoreSelfOwnAndChildChangesAreReported) {
  make_dirs(dir / "mine");
  Recorder r(dir.path(), kFlags);
  ASSERT_TRUE(r.wait_ready());
  ASSERT_STREQ(GetParam(), platform_stream_backend(r.stream()));
  touch(dir / "mine/own");
  ASSERT_TRUE(r.wait_for(folder("mine")));
  r.run_for(0.1);
  r.clear();
  touch_from_child(dir / "mine/theirs");
  EXPECT_TRUE(r.wait_for(folder("mine")));
}

TEST_P(FanotifyStream, NothingFromABusyFolderOutsideAndRenamesFollowed) {
  TempDir sibling;  // the same file system, outside the stream's folder
  make_dirs(dir / "a/deep");
  make_dirs(sibling / "busy/x");
  Recorder r(dir.path(), kFlags);
  settle(r);
  for (int i = 0; i < 500; ++i) touch(sibling / "busy/x/f" + std::to_string(i));
  ASSERT_EQ(0, rename((sibling / "busy/x").c_str(), (sibling / "busy/y").c_str()));
  touch(dir / "a/marker");
  ASSERT_TRUE(r.wait_for(folder("a")));
  r.run_for(0.1);
  for (const Event &e : r.events()) EXPECT_EQ(folder("a"), e.path);

  // Renamed inside the tree: reported under its new path only.
  ASSERT_EQ(0, rename((dir / "a").c_str(), (dir / "b").c_str()));
  ASSERT_TRUE(r.wait_for(folder("")));
  r.clear();
  touch(dir / "b/deep/f");
  touch(dir / "b/g");
  ASSERT_TRUE(r.wait_for(folder("b/deep")));
  ASSERT_TRUE(r.wait_for(folder("b")));
  r.run_for(0.1);
  for (const Event &e : r.events()) EXPECT_EQ(0u, e.path.rfind(folder("b"), 0)) << e.path;
}

// For folder-level and file-level streams alike.
TEST_P(FanotifyStream, AQueueOverflowIsReportedForTheRoot) {
  constexpr const char *kLimit = "/proc/sys/fs/fanotify/max_queued_events";
  // The whole file system's queue of eight would overflow with every other
  // process's changes too: on a file system of the test's own, only its own count.
  std::optional<PrivateFileSystem> own;
  if (std::string(GetParam()) == "fanotify-filesystem") {
    own.emplace(dir.path());
    if (!own->mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << own->error();
  }
  for (FSEventStreamCreateFlags level : {0u, unsigned(kFSEventStreamCreateFlagFileEvents)}) {
    SCOPED_TRACE(level ? "file level" : "folder level");
    const std::string d = "d" + std::to_string(level);
    make_dirs(dir / d);
    std::unique_ptr<Recorder> r;
    {
      // A whole-file-system mark's queue is unbounded unless asked otherwise.
      EnvironmentSetting bounded("DIRSENTRY_FANOTIFY_QUEUE", "bounded");
      int saved = 0;
      std::ifstream(kLimit) >> saved;
      if (!(std::ofstream(kLimit) << 8 << std::endl)) GTEST_SKIP() << "needs root";
      r = std::make_unique<Recorder>(dir.path(), kFlags | level, 0.01);
      std::ofstream(kLimit) << saved << std::endl;
    }
    ASSERT_TRUE(r->wait_ready());
    constexpr FSEventStreamEventFlags kDropped =
        kFSEventStreamEventFlagMustScanSubDirs | kFSEventStreamEventFlagKernelDropped;
    int round = 0;
    ASSERT_TRUE(r->run_until(
        [&] {
          for (int i = 0; i < 500; ++i) touch(dir / d + "/f" + std::to_string(round * 500 + i));
          ++round;
          return r->saw(folder(""), kDropped);
        },
        20));
    // The rest of the flood, which may overflow the queue once more, read
    // first: a folder made while the queue is full is covered by the root's
    // must-scan only, as the crawl after an overflow reports nothing it finds.
    r->run_for(0.3);
    // Watched again afterwards, new folders too.
    make_dirs(dir / d + "/late");
    touch(dir / d + "/late/f");
    if (level)
      EXPECT_TRUE(r->wait_for(dir / d + "/late/f", kFSEventStreamEventFlagItemCreated));
    else
      EXPECT_TRUE(r->wait_for(folder(d + "/late")));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, FanotifyStream,
                         ::testing::Values("fanotify-filesystem", "fanotify-marks"),
                         [](const auto &info) {
                           return std::string(info.param) == "fanotify-marks" ? "Marks"
                                                                              : "FileSystem";
                         });

// Records of a folder replaced by another renamed over it are held until
// they expire, and are then told as a rescan of the replaced folder's path.
// Only records read before the rename can be its: with folders vanishing
// elsewhere all the while, the rename is not told again and again.
TEST(FanotifyHeldRecords, AReplacedFolderIsSuspectOnlyForRecordsReadBeforeIt) {
  if (geteuid() != 0) GTEST_SKIP() << "a whole-file-system mark needs CAP_SYS_ADMIN";
  ForcedBackend backend("fanotify-filesystem");
  TempDir dir, elsewhere;  // on one file system
  make_dirs(dir / "a");
  make_dirs(dir / "b");
  Recorder r(dir.path(), kFlags);
  ASSERT_TRUE(r.wait_ready());
  // Each round leaves records held for a folder replaced outside the tree.
  std::atomic<bool> stop{false};
  std::thread vanishing([&] {
    for (int i = 0; !stop; ++i) {
      const std::string v = elsewhere / ("v" + std::to_string(i)), w = v + "w";
      mkdir(v.c_str(), 0755);
      close(open((v + "/x").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
      unlink((v + "/x").c_str());
      mkdir(w.c_str(), 0755);
      rename(w.c_str(), v.c_str());
      rmdir(v.c_str());
      if (i % 100 == 99) usleep(20000);
    }
  });
  r.run_for(0.3);
  ASSERT_EQ(0, rename((dir / "a").c_str(), (dir / "b").c_str()));
  // Past twice the holding time, what was held before the rename is told.
  r.run_for(2.0);
  r.clear();
  r.run_for(1.5);
  stop = true;
  vanishing.join();
  for (const Event &e : r.events()) ADD_FAILURE() << "told again: " << e.path;
}

// --- The hand-over from the whole-file-system mark to marks per folder ----

// The marks of one of this process's fanotify groups, as /proc/self/fdinfo
// lists them: a whole file system's ("fanotify sdev:"), folders' by inode
// ("fanotify ino:").
struct GroupMarks {
  bool file_system = false;
  std::set<unsigned long> inodes;
};

std::vector<GroupMarks> fanotify_groups() {
  std::vector<GroupMarks> groups;
  std::vector<int> listed;  // one descriptor per group: a duplicate is the same group
  for (const auto &fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(fd.path(), error).string() != "anon_inode:[fanotify]")
      continue;
    const int number = std::stoi(fd.path().filename().string());
    const pid_t self = getpid();
    if (std::any_of(listed.begin(), listed.end(), [&](int other) {
          return syscall(SYS_kcmp, self, self, KCMP_FILE, number, other) == 0;
        }))
      continue;
    listed.push_back(number);
    std::ifstream info("/proc/self/fdinfo/" + fd.path().filename().string());
    GroupMarks marks;
    for (std::string line; std::getline(info, line);) {
      if (line.rfind("fanotify sdev:", 0) == 0) marks.file_system = true;
      if (line.rfind("fanotify ino:", 0) == 0)
        marks.inodes.insert(std::stoul(line.substr(13), nullptr, 16));
    }
    groups.push_back(std::move(marks));
  }
  return groups;
}

unsigned long inode_of(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The group whose marks include `folder`'s, if any.
std::optional<GroupMarks> group_marking(const std::string &folder) {
  for (GroupMarks &g : fanotify_groups())
    if (g.inodes.count(inode_of(folder))) return std::move(g);
  return std::nullopt;
}

bool handed_over(const std::string &root) {
  const std::optional<GroupMarks> g = group_marking(root);
  return g && !g->file_system;
}

class HandOver : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "a whole-file-system mark needs CAP_SYS_ADMIN";
  }
  std::string folder(const std::string &rel) const {
    return rel.empty() ? dir.path() + "/" : dir / rel + "/";
  }
  ForcedBackend backend{"fanotify-filesystem"};
  TempDir dir;
};

TEST_F(HandOver, TheTreeEndsOnAMarkPerFolderAndNewFoldersGetTheirs) {
  for (int i = 0; i < 300; ++i)
    make_dirs(dir / ("p" + std::to_string(i % 30) + "/q" + std::to_string(i)));
  Recorder r(dir.path(), kFlags);
  ASSERT_TRUE(r.wait_ready());
  ASSERT_TRUE(r.run_until([&] { return handed_over(dir.path()); }))
      << "still on the whole file system";
  std::set<unsigned long> folders;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(dir.path()))
    if (entry.is_directory()) folders.insert(inode_of(entry.path()));
  folders.insert(inode_of(dir.path()));
  EXPECT_EQ(folders, group_marking(dir.path())->inodes);
  r.run_for(0.1);
  r.clear();
  touch(dir / "p7/q7/f");
  make_dirs(dir / "p8/new/deep");
  touch(dir / "p8/new/deep/f");
  EXPECT_TRUE(r.wait_for(folder("p7/q7")));
  EXPECT_TRUE(r.wait_for(folder("p8/new/deep")));
  r.run_for(0.1);
  r.clear();
  touch(dir / "p8/new/deep/g");
  EXPECT_TRUE(r.wait_for(folder("p8/new/deep")));
}

TEST_F(HandOver, ATreeTooBigForItsMarksStaysOnTheWholeFileSystemMark) {
  EnvironmentSetting cap("DIRSENTRY_HAND_OVER_MARKS", "50");
  for (int i = 0; i < 200; ++i)
    make_dirs(dir / ("p" + std::to_string(i % 20) + "/q" + std::to_string(i)));
  Recorder r(dir.path(), kFlags);
  ASSERT_TRUE(r.wait_ready());
  r.run_for(0.3);
  for (const GroupMarks &g : fanotify_groups()) EXPECT_FALSE(g.inodes.count(inode_of(dir.path())));
  // Nor does it keep what the crawl learnt of the folders it marked.
  EXPECT_LT(platform_stream_watched_folders(r.stream()), 10);
  r.clear();
  touch(dir / "p3/q3/f");
  EXPECT_TRUE(r.wait_for(folder("p3/q3")));
}

// Streams of one process share a group, and each counts for the marks it
// placed: one that stays on the whole file system's mark keeps it for itself
// while another hands over, and two streams on one tree keep its folders'
// marks until the last lets go. Each hears only of its own tree.
TEST_F(HandOver, StreamsSharingAGroupKeepTheMarksOthersStillNeed) {
  for (const char *tree : {"a", "b"})
    for (int i = 0; i < 10; ++i) make_dirs(dir / tree + "/p" + std::to_string(i) + "/q");
  const std::string a = dir / "a", b = dir / "b";
  auto all_marked = [&](const std::string &root) {
    const std::optional<GroupMarks> g = group_marking(root);
    if (!g) return false;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root))
      if (entry.is_directory() && !g->inodes.count(inode_of(entry.path()))) return false;
    return true;
  };
  std::optional<Recorder> on_file_system;
  {
    EnvironmentSetting stay("DIRSENTRY_HAND_OVER", "off");
    on_file_system.emplace(a, kFlags);
  }
  Recorder first(b, kFlags), second(b, kFlags);
  for (Recorder *r : {&*on_file_system, &first, &second}) ASSERT_TRUE(r->wait_ready());
  ASSERT_TRUE(first.run_until([&] { return all_marked(b); })) << "b was not handed over";
  EXPECT_EQ(1u, fanotify_groups().size());
  EXPECT_TRUE(group_marking(b)->file_system) << "the mark a's stream stays on went with b's";
  first.run_for(0.1);
  for (Recorder *r : {&*on_file_system, &first, &second}) r->clear();
  touch(a + "/p3/q/f");
  touch(b + "/p4/q/f");
  EXPECT_TRUE(on_file_system->wait_for(a + "/p3/q/"));
  for (Recorder *r : {&first, &second}) EXPECT_TRUE(r->wait_for(b + "/p4/q/"));
  on_file_system->run_for(0.1);
  EXPECT_FALSE(on_file_system->saw(b + "/p4/q/"));
  for (Recorder *r : {&first, &second}) EXPECT_FALSE(r->saw(a + "/p3/q/"));

  // The last stream on the file system's mark lets it go; b's stay marked
  // while one of its streams is left.
  on_file_system.reset();
  second.release();
  EXPECT_FALSE(group_marking(b)->file_system);
  EXPECT_TRUE(all_marked(b));
  first.clear();
  touch(b + "/p5/q/f");
  EXPECT_TRUE(first.wait_for(b + "/p5/q/"));
}

// A stream alone in its group reads the group itself; a second one joining
// it, while files are being made and their records are still queued, turns
// the group to reading for both. Each stream hears of every file once, and
// the first keeps its folders' marks when the second goes and it is alone
// again.
TEST_F(HandOver, AStreamJoiningALoneOneWhileRecordsAreQueuedLosesAndDoublesNothing) {
  constexpr int kFolders = 8, kFiles = 40;
  for (int i = 0; i < kFolders; ++i) make_dirs(dir / ("p" + std::to_string(i)));
  const FSEventStreamCreateFlags flags = kFlags | kFSEventStreamCreateFlagFileEvents;
  auto file = [&](int k) {
    return dir / ("p" + std::to_string(k % kFolders) + "/f" + std::to_string(k));
  };
  // From file `from` on, each is told as created, or lies under a folder the
  // stream was told to rescan (a file made as the stream's crawl passed).
  auto created_from = [&](Recorder &r, int from) {
    return r.run_until([&] {
      for (int k = from; k < kFiles; ++k) {
        const std::string folder = dir / ("p" + std::to_string(k % kFolders)) + "/";
        if (!r.saw(file(k), kFSEventStreamEventFlagItemCreated) &&
            !r.saw(folder, kFSEventStreamEventFlagMustScanSubDirs) &&
            !r.saw(dir.path() + "/", kFSEventStreamEventFlagMustScanSubDirs))
          return false;
      }
      return true;
    });
  };
  auto times_created = [&](Recorder &r, const std::string &path) {
    int n = 0;
    for (const Event &e : r.events())
      n += e.path == path && (e.flags & kFSEventStreamEventFlagItemCreated);
    return n;
  };
  Recorder first(dir.path(), flags);
  ASSERT_TRUE(first.wait_ready());
  ASSERT_TRUE(first.run_until([&] { return handed_over(dir.path()); }));
  first.run_for(0.1);
  first.clear();
  std::atomic<bool> joined{false};
  std::thread writer([&] {
    for (int k = 0; k < kFiles; ++k) {
      touch(file(k));
      if (k == kFiles / 2)
        while (!joined) std::this_thread::yield();
    }
  });
  std::optional<Recorder> second(std::in_place, dir.path(), flags);
  joined = true;
  writer.join();
  ASSERT_TRUE(second->wait_ready());
  EXPECT_TRUE(created_from(first, 0)) << "the first stream missed files";
  // The files made before it was started are not the joining stream's.
  EXPECT_TRUE(created_from(*second, kFiles / 2 + 1)) << "the joining stream missed files";
  first.run_for(0.2);
  for (int k = 0; k < kFiles; ++k) EXPECT_EQ(1, times_created(first, file(k))) << file(k);

  second.reset();
  const std::optional<GroupMarks> g = group_marking(dir.path());
  ASSERT_TRUE(g) << "the marks the first stream holds went with the second";
  for (int i = 0; i < kFolders; ++i)
    EXPECT_TRUE(g->inodes.count(inode_of(dir / ("p" + std::to_string(i))))) << i;
  first.clear();
  touch(dir / "p3/after");
  EXPECT_TRUE(first.wait_for(dir / "p3/after", kFSEventStreamEventFlagItemCreated));
}

// Folders moved from one part of the tree to another as early as possible,
// most of them before the crawl (or the hand-over from the whole-file-system
// mark to marks per folder) has reached one end or the other: each stays
// watched, with what is below it, at its new path.
TEST_F(HandOver, FoldersMovedDuringItStayWatchedWhereTheyWent) {
  constexpr int kFolders = 1000, kMoves = 60;
  for (int i = 0; i < kFolders; ++i) make_dirs(dir / ("p" + std::to_string(i) + "/m/d"));
  Recorder r(dir.path(), kFlags);
  ASSERT_TRUE(r.started());
  // From the first folders to the last and back, so that both directions
  // across the crawl's front are taken whichever end it starts at.
  auto from = [](int k) { return k % 2 ? k / 2 : kFolders - 1 - k / 2; };
  auto to = [](int k) { return k % 2 ? kFolders - 1 - k / 2 : k / 2; };
  auto moved = [&](int k) { return "p" + std::to_string(to(k)) + "/m" + std::to_string(from(k)); };
  for (int k = 0; k < kMoves; ++k)
    ASSERT_EQ(
        0, rename((dir / "p" + std::to_string(from(k)) + "/m").c_str(), (dir / moved(k)).c_str()))
        << k;
  ASSERT_TRUE(r.wait_ready());
  ASSERT_TRUE(r.run_until([&] { return handed_over(dir.path()); }));
  // What the moves themselves reported is not what is asked here.
  r.run_for(0.3);
  r.clear();
  for (int k = 0; k < kMoves; ++k) {
    touch(dir / (moved(k) + "/f"));
    touch(dir / (moved(k) + "/d/f"));
  }
  for (int k = 0; k < kMoves; ++k) {
    EXPECT_TRUE(r.wait_for(folder(moved(k)))) << moved(k);
    EXPECT_TRUE(r.wait_for(folder(moved(k) + "/d"))) << moved(k) << "/d";
  }
}

// The rule that picks a backend when none is forced, as this user.
TEST(FanotifyChoice, PicksByFlagAndPrivilege) {
  TempDir dir;
  const bool root = geteuid() == 0;
  struct Case {
    FSEventStreamCreateFlags flags;
    const char *expected;
  };
  const Case cases[] = {
      {kFlags | kFSEventStreamCreateFlagIgnoreSelf,
       root ? "fanotify-filesystem" : "fanotify-marks"},
      {kFlags, root ? "fanotify-filesystem" : "inotify"},
  };
  for (const char *env : {"", "no-such-backend"}) {
    ForcedBackend forced(env);
    for (const Case &c : cases) {
      Recorder r(dir.path(), c.flags);
      ASSERT_TRUE(r.started());
      EXPECT_STREQ(c.expected, platform_stream_backend(r.stream())) << env << " " << c.flags;
    }
  }
  ForcedBackend forced("inotify");
  Recorder r(dir.path(), kFlags | kFSEventStreamCreateFlagIgnoreSelf);
  ASSERT_TRUE(r.started());
  EXPECT_STREQ("inotify", platform_stream_backend(r.stream()));
}

// A fanotify backend that cannot start: a forced one fails the stream, a
// chosen one gives way to inotify. Run as another user, once without the
// privilege the whole file system's mark needs, and once with every fanotify
// group that user may have already taken (backend_choice_probe.cpp).
TEST(FanotifyChoice, ABackendThatCannotStartFailsWhenForcedAndGivesWayOtherwise) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  TempDir dir;
  chmod(dir.path().c_str(), 0777);
  struct Case {
    const char *forced;
    bool take_every_group;
    const char *expected;  // the backend, or null: the start fails
  };
  const Case cases[] = {
      {"fanotify-filesystem", false, nullptr},
      {"fanotify-marks", true, nullptr},
      {"fanotify", true, nullptr},
      {"", true, "inotify"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "forced '" << c.forced << "'");
    // In a process of its own: one forked from this one would have none of
    // the layer's threads that the streams of earlier tests started.
    const std::string verdict =
        run_as_another_user({BACKEND_CHOICE_PROBE, c.forced, c.take_every_group ? "1" : "0",
                             c.expected ? c.expected : "none", dir.path()});
    EXPECT_EQ("", verdict);
  }
}

}  // namespace
