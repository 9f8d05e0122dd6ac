// Streams made with a since-id in the past: the journal's history through
// the stream's own coalescing, then the history-done event, then live
// changes; a rescan of the root when there is no history that reaches back.
#include <gtest/gtest.h>
#include <platform/CoreFoundation.h>
#include <platform/FSEvents.h>
#include <platform/control.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include "journal_daemon.h"
#include "temp_dir.h"

namespace {

// One callback entry, copied into owned storage, since the path pointers a stream hands its
// callback are good just for the duration of that call.
struct Event {
  std::string path;
  FSEventStreamEventFlags flags;
  FSEventStreamEventId id;
};

// Creates, schedules and starts a stream in one step, then collects what it reports. Events arrive
// while run_until turns the run loop of the constructing thread, so events_ needs no lock, and a
// test sees nothing new between two run_until calls. The stream's context holds this object's
// address, so the object must stay where it was built.
class ReplayStream {
 public:
  ReplayStream(const std::string &root, FSEventStreamEventId since,
               FSEventStreamCreateFlags flags = kFSEventStreamCreateFlagNoDefer) {
    CFStringRef path = CFStringCreateWithCString(nullptr, root.c_str(), kCFStringEncodingUTF8);
    // With null callbacks the array does not retain the string, so the string has to outlive the
    // array; hence the order of the two releases below.
    CFArrayRef paths = CFArrayCreate(nullptr, reinterpret_cast<const void **>(&path), 1, nullptr);
    FSEventStreamContext context{0, this, nullptr, nullptr, nullptr};
    stream_ =
        FSEventStreamCreate(nullptr, &ReplayStream::callback, &context, paths, since, 0.05, flags);
    CFRelease(paths);
    CFRelease(path);
    // A stream has to be scheduled before it is started, and the current run loop is the one
    // run_until turns.
    FSEventStreamScheduleWithRunLoop(stream_, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
    // Kept for the test to check through started(), because a fatal gtest assertion cannot be used
    // in a constructor.
    started_ = FSEventStreamStart(stream_);
  }
  ~ReplayStream() {
    // The order matters: stop ends the callbacks, invalidate takes the stream off the run loop,
    // and release then gives up the reference. By the time events_ is destroyed, no callback can
    // write to it.
    FSEventStreamStop(stream_);
    FSEventStreamInvalidate(stream_);
    FSEventStreamRelease(stream_);
  }
  bool started() const { return started_; }
  const std::vector<Event> &events() const { return events_; }
  // The index of the history-done event, or -1.
  int history_done() const {
    // The first match wins. Since events are appended in order of arrival, the index also equals
    // the number of events told before the marker.
    for (std::size_t i = 0; i < events_.size(); ++i)
      if (events_[i].flags & kFSEventStreamEventFlagHistoryDone) return static_cast<int>(i);
    return -1;
  }
  // The condition is tested before the loop is turned, so one that already holds returns true at
  // once. False means the time ran out; the deadline is looked at between turns, so a call may
  // overrun it by about one 0.05 s slice.
  bool run_until(const std::function<bool()> &done, double seconds = 20) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      // Returns after one handled source, or after 0.05 s without one, so that the condition is
      // tested again soon after a batch comes in.
      CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, true);
    }
    return true;
  }

 private:
  static void callback(ConstFSEventStreamRef, void *info, size_t count, void *paths,
                       const FSEventStreamEventFlags flags[], const FSEventStreamEventId ids[]) {
    auto *self = static_cast<ReplayStream *>(info);
    // The paths are plain C strings because no test here asks for CF types in its create flags.
    // One call may carry several events, in parallel arrays of `count` entries.
    for (size_t i = 0; i < count; ++i)
      self->events_.push_back({static_cast<char **>(paths)[i], flags[i], ids[i]});
  }
  FSEventStreamRef stream_ = nullptr;
  bool started_ = false;
  std::vector<Event> events_;
};

// The daemon's socket for the streams of this test process.
class SocketSetting {
 public:
  // The variable is removed afterwards, not put back to an earlier value. The tests declare this
  // object before their stream, so that the setting is in place when the stream starts and
  // outlives it.
  explicit SocketSetting(const std::string &path) { setenv("DIRSENTRY_SOCKET", path.c_str(), 1); }
  ~SocketSetting() { unsetenv("DIRSENTRY_SOCKET"); }
};

// Tells how often a path occurs among the first `end` events; an `end` past the list is cut to its
// size. Given the index of the history-done event, it leaves that event itself out: with the
// marker at index 2, events 0 and 1 are counted.
std::map<std::string, int> count_paths(const std::vector<Event> &events, std::size_t end) {
  std::map<std::string, int> counts;
  for (std::size_t i = 0; i < end && i < events.size(); ++i) ++counts[events[i].path];
  return counts;
}

TEST(StreamReplay, HistoryThenHistoryDoneThenLiveWithNothingTwice) {
  TempDir tmp;
  JournalDaemon daemon(tmp.path());
  ASSERT_TRUE(daemon.start()) << daemon.log();
  SocketSetting socket(daemon.socket());
  const std::string tree = tmp.make_folder("tree");
  const std::string a = tmp.make_folder("tree/a"), b = tmp.make_folder("tree/b/deep");
  const std::string c = tmp.make_folder("tree/c");
  // Read after the folders are made and before the files are, so that the file changes below are
  // what lies after this id.
  const std::uint64_t since = journal_state(daemon.socket()).latest_id;
  // The temporary stream creates an empty file and closes it at once. Twenty changes in one folder
  // give the coalescing something to fold: without file-level events, they should come back as a
  // single event for the folder.
  for (int i = 0; i < 20; ++i) std::ofstream(a + "/f" + std::to_string(i));
  std::ofstream(b + "/g");

  ReplayStream stream(tree, since);
  ASSERT_TRUE(stream.started());
  ASSERT_TRUE(stream.run_until([&] { return stream.history_done() >= 0; }));
  const auto done = static_cast<std::size_t>(stream.history_done());
  const auto before = count_paths(stream.events(), done);
  EXPECT_EQ(before.count(a + "/"), 1u);
  EXPECT_EQ(before.count(b + "/"), 1u);
  // Goes over whatever else was told too, so a path the test did not foresee may appear, but not
  // twice.
  for (const auto &[path, n] : before) EXPECT_EQ(n, 1) << path << " told twice";
  for (std::size_t i = 0; i < done; ++i) {
    EXPECT_GT(stream.events()[i].id, since);
    // A rescan flag would mean that the history was given up, and the single events counted above
    // would then prove nothing about replay.
    EXPECT_FALSE(stream.events()[i].flags & kFSEventStreamEventFlagMustScanSubDirs) << daemon.log();
  }
  EXPECT_EQ(stream.events()[done].path, tree + "/");
  // Compared for equality rather than by mask: the marker carries no other flag.
  EXPECT_EQ(stream.events()[done].flags, kFSEventStreamEventFlagHistoryDone);

  // Nothing was written in this folder after `since`, so an event for it has to come from this
  // live change.
  std::ofstream(c + "/live");
  ASSERT_TRUE(stream.run_until([&] {
    // Starts behind the marker. The index stays right while events come in, because the list is
    // only ever appended to.
    for (std::size_t i = done + 1; i < stream.events().size(); ++i)
      if (stream.events()[i].path == c + "/") return true;
    return false;
  }));
  EXPECT_EQ(count_paths(stream.events(), done).count(c + "/"), 0u);
  int dones = 0;
  // Counts over the whole list, live part included, since history_done() would not notice a second
  // marker.
  for (const Event &e : stream.events())
    dones += (e.flags & kFSEventStreamEventFlagHistoryDone) != 0;
  EXPECT_EQ(dones, 1);
}

TEST(StreamReplay, FileLevelStreamsReplayEachItemWithItsFlags) {
  TempDir tmp;
  JournalDaemon daemon(tmp.path());
  ASSERT_TRUE(daemon.start()) << daemon.log();
  SocketSetting socket(daemon.socket());
  const std::string tree = tmp.make_folder("items");
  const std::uint64_t since = journal_state(daemon.socket()).latest_id;
  std::ofstream(tree + "/made");
  mkdir((tree + "/sub").c_str(), 0755);
  // The file is made under one name and renamed into a folder that is itself new, so the history
  // holds a creation and a rename for the old path, and a rename for the new one.
  std::rename((tree + "/made").c_str(), (tree + "/sub/moved").c_str());

  ReplayStream stream(tree, since,
                      kFSEventStreamCreateFlagNoDefer | kFSEventStreamCreateFlagFileEvents);
  ASSERT_TRUE(stream.started());
  ASSERT_TRUE(stream.run_until([&] { return stream.history_done() >= 0; }));
  for (int i = 0; i < stream.history_done(); ++i)
    ASSERT_FALSE(stream.events()[i].flags & kFSEventStreamEventFlagMustScanSubDirs) << daemon.log();
  // Flags are joined by path, because a path may be told in more than one event; the checks below
  // then don't depend on how the changes were split.
  std::map<std::string, FSEventStreamEventFlags> told;
  for (int i = 0; i < stream.history_done(); ++i)
    told[stream.events()[i].path] |= stream.events()[i].flags;
  // The mask leaves other flags out of the comparison, while the three named ones must all be set.
  EXPECT_EQ(told[tree + "/made"] &
                (kFSEventStreamEventFlagItemCreated | kFSEventStreamEventFlagItemRenamed |
                 kFSEventStreamEventFlagItemIsFile),
            kFSEventStreamEventFlagItemCreated | kFSEventStreamEventFlagItemRenamed |
                kFSEventStreamEventFlagItemIsFile);
  EXPECT_TRUE(told[tree + "/sub"] & kFSEventStreamEventFlagItemCreated);
  EXPECT_TRUE(told[tree + "/sub"] & kFSEventStreamEventFlagItemIsDir);
  EXPECT_TRUE(told[tree + "/sub/moved"] & kFSEventStreamEventFlagItemRenamed);
  std::ofstream(tree + "/live");
  // Calling back() is fine from the first test of the condition on, as the list already holds the
  // history-done event.
  EXPECT_TRUE(stream.run_until([&] { return stream.events().back().path == tree + "/live"; }));
}

TEST(StreamReplay, ChangesAtTheSeamAreToldOnce) {
  TempDir tmp;
  JournalDaemon daemon(tmp.path());
  ASSERT_TRUE(daemon.start()) << daemon.log();
  SocketSetting socket(daemon.socket());
  const std::string tree = tmp.make_folder("seam");
  std::vector<std::string> folders;
  for (int i = 0; i < 50; ++i) folders.push_back(tmp.make_folder("seam/d" + std::to_string(i)));
  const std::uint64_t since = journal_state(daemon.socket()).latest_id;
  // Changes go on while the stream starts and fetches its history.
  std::atomic<bool> go{true};
  std::thread writer([&] {
    // The round limit bounds the work if the history is slow to come: 200 rounds over 50 folders
    // make at most 10,000 files.
    for (int round = 0; go.load() && round < 200; ++round)
      for (const std::string &f : folders) std::ofstream(f + "/r" + std::to_string(round));
  });
  ReplayStream stream(tree, since);
  ASSERT_TRUE(stream.started());
  // The result is kept and asserted after the join. Returning from the test with the writer still
  // joinable would end the whole process through std::terminate.
  const bool finished = stream.run_until([&] { return stream.history_done() >= 0; });
  go = false;
  writer.join();
  ASSERT_TRUE(finished);
  // Up to the history-done event, each folder once.
  const auto before = count_paths(stream.events(), static_cast<std::size_t>(stream.history_done()));
  // A change made during the start could reach the stream both from the journal and live; a count
  // of 2 here would show that it was told by both.
  for (const auto &[path, n] : before) EXPECT_EQ(n, 1) << path << " told twice";
  // Keeps the loop above from passing on an empty history.
  EXPECT_GE(before.size(), 1u);
}

TEST(StreamReplay, NoServiceMeansARescanOfTheRoot) {
  TempDir tmp;
  // No socket exists at this path, so connecting to the journal fails at once.
  SocketSetting socket(tmp.path() + "/nobody-listens");
  const std::string tree = tmp.make_folder("tree");
  ReplayStream stream(tree, 1);
  ASSERT_TRUE(stream.started());
  ASSERT_TRUE(stream.run_until([&] { return stream.history_done() >= 0; }));
  // Exactly one event comes before the marker: the rescan at index 0, then history-done at index
  // 1.
  ASSERT_EQ(stream.history_done(), 1);
  EXPECT_EQ(stream.events()[0].path, tree + "/");
  EXPECT_TRUE(stream.events()[0].flags & kFSEventStreamEventFlagMustScanSubDirs);
  // Live changes follow.
  std::ofstream(tree + "/after");
  // The rescan and the marker make two events, so a third has to be the live change.
  EXPECT_TRUE(stream.run_until([&] { return stream.events().size() > 2; }));
  EXPECT_EQ(stream.events().back().path, tree + "/");
}

TEST(StreamReplay, HistoryThatDoesNotReachBackMeansARescanOfTheRoot) {
  TempDir tmp;
  const std::string tree = tmp.make_folder("tree");
  // Set inside the block below and used after it, as the id that the second daemon is asked to
  // reach back to.
  std::uint64_t before_restart;
  {
    JournalDaemon first(tmp.path());
    ASSERT_TRUE(first.start()) << first.log();
    before_restart = journal_state(first.socket()).latest_id;
    // The daemon must have ended properly before the next file is made, or it might still record
    // the change.
    ASSERT_EQ(first.stop(), 0);
  }
  // Written while no daemon runs, which leaves a gap after `before_restart` that the journal
  // cannot fill.
  std::ofstream(tree + "/while-down");
  JournalDaemon daemon(tmp.path());
  ASSERT_TRUE(daemon.start()) << daemon.log();
  SocketSetting socket(daemon.socket());
  ReplayStream stream(tree, before_restart);
  ASSERT_TRUE(stream.started());
  ASSERT_TRUE(stream.run_until([&] { return stream.history_done() >= 0; }));
  // At least one event must come before the marker, or index 0 below would be the marker itself.
  ASSERT_GE(stream.history_done(), 1);
  EXPECT_EQ(stream.events()[0].path, tree + "/");
  EXPECT_TRUE(stream.events()[0].flags & kFSEventStreamEventFlagMustScanSubDirs);
}

TEST(StreamReplay, SinceNowReplaysNothing) {
  TempDir tmp;
  SocketSetting socket(tmp.path() + "/nobody-listens");
  const std::string tree = tmp.make_folder("tree");
  ReplayStream stream(tree, kFSEventStreamEventIdSinceNow);
  ASSERT_TRUE(stream.started());
  std::ofstream(tree + "/x");
  ASSERT_TRUE(stream.run_until([&] { return !stream.events().empty(); }));
  // The condition is never met, so this just turns the loop for 0.3 s and gives an unwanted
  // history-done event time to show up. The false it returns is expected and ignored.
  stream.run_until([] { return false; }, 0.3);
  EXPECT_EQ(stream.history_done(), -1);
  for (const Event &e : stream.events())
    EXPECT_FALSE(e.flags & kFSEventStreamEventFlagMustScanSubDirs);
}

// A journal service that takes a connection and never answers it.
class SilentService {
 public:
  explicit SilentService(const std::string &path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed and the last byte is left alone, so the path stays terminated even if
    // it is cut.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(listener_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listener_, 4) != 0) {
      close(listener_);
      listener_ = -1;
    }
  }
  ~SilentService() {
    if (client_ >= 0) close(client_);
    if (listener_ >= 0) close(listener_);
  }
  // Whether a client connected within the hang guard.
  bool client_came() {
    pollfd ready{listener_, POLLIN, 0};
    // Waits at most 20 s, so that a client that does not connect fails the test instead of hanging
    // it.
    if (listener_ < 0 || poll(&ready, 1, 20000) != 1) return false;
    client_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return client_ >= 0;
  }
  // Whether the client, having sent whatever it sent, closed its end within
  // `seconds`.
  bool client_left(double seconds) {
    // One deadline covers all the reads: the time left is worked out anew on each pass, so a
    // client that goes on sending cannot stretch the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    char buffer[4096];
    while (client_ >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd ready{client_, POLLIN, 0};
      if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) != 1) return false;
      // Bytes that arrive are the client's request and are dropped. End of file means that the
      // client closed its end, and a read error counts as gone too. If no client was accepted, the
      // loop is skipped and the answer is false.
      if (read(client_, buffer, sizeof buffer) <= 0) return true;
    }
    return false;
  }

 private:
  int listener_ = -1;
  int client_ = -1;
};

// The history may be a long time coming; a client that lets go of its
// stream meanwhile has it freed there and then, its context released on its
// own thread, and the fetch ends too, rather than wait out the service.
TEST(StreamReplay, AStreamReleasedWhileItsHistoryIsFetchedIsFreedAtOnce) {
  TempDir tmp;
  SilentService service(tmp.path() + "/silent");
  SocketSetting socket(tmp.path() + "/silent");
  const std::string tree = tmp.make_folder("tree");
  // Filled in by the context's release callback: how often it ran and on which thread.
  struct Released {
    int times = 0;
    std::thread::id on;
  } released;
  FSEventStreamContext context{0, &released, nullptr,
                               [](const void *info) {
                                 auto *r = static_cast<Released *>(const_cast<void *>(info));
                                 ++r->times;
                                 r->on = std::this_thread::get_id();
                               },
                               nullptr};
  CFStringRef path = CFStringCreateWithCString(nullptr, tree.c_str(), kCFStringEncodingUTF8);
  CFArrayRef paths = CFArrayCreate(nullptr, reinterpret_cast<const void **>(&path), 1, nullptr);
  // A baseline, so that the check below compares a difference and does not rely on the count being
  // zero here.
  const long before = platform_live_stream_count();
  FSEventStreamRef stream = FSEventStreamCreate(
      nullptr,
      [](ConstFSEventStreamRef, void *, size_t, void *, const FSEventStreamEventFlags *,
         const FSEventStreamEventId *) {},
      &context, paths, 1, 0.05, kFSEventStreamCreateFlagNoDefer);
  CFRelease(paths);
  CFRelease(path);
  FSEventStreamScheduleWithRunLoop(stream, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
  ASSERT_TRUE(FSEventStreamStart(stream));
  // The fetch is under way: it waits for an answer that does not come.
  ASSERT_TRUE(service.client_came());
  FSEventStreamStop(stream);
  FSEventStreamInvalidate(stream);
  FSEventStreamRelease(stream);
  // The run loop is not turned between the release and these checks, so freeing that was put off
  // to a later turn would fail them.
  EXPECT_EQ(platform_live_stream_count(), before);
  EXPECT_EQ(released.times, 1);
  EXPECT_EQ(released.on, std::this_thread::get_id());
  // Far sooner than the 30 s the fetch would wait for an answer.
  EXPECT_TRUE(service.client_left(5));
}

}  // namespace

namespace {

// Ids count microseconds since 1970, while CF absolute time counts seconds since the start of
// 2001, which lies 978307200 s later. Id 978307201000000 thus gives 978307201 - 978307200 = 1.0.
double absolute_time_of(std::uint64_t id) { return static_cast<double>(id) / 1e6 - 978307200.0; }

TEST(JournalCalls, LastIdBeforeATimeAndPurgeGoThroughTheService) {
  TempDir tmp;
  JournalDaemon daemon(tmp.path());
  ASSERT_TRUE(daemon.start()) << daemon.log();
  SocketSetting socket(daemon.socket());
  const std::string tree = tmp.make_folder("tree");
  const std::uint64_t since = journal_state(daemon.socket()).latest_id;
  std::ofstream(tree + "/x");
  History h;
  // The condition copies what it was given into `h`, so the history that satisfied the wait is
  // still at hand afterwards, and taking element 0 of its entries below is valid.
  ASSERT_TRUE(wait_for_history(daemon.socket(), since, {tree}, [&](const History &got) {
    return !(h = got).of(tree, "x").empty();
  }));
  const std::uint64_t x = h.of(tree, "x")[0].id;
  // A second after the change: its id or a later one; long before: earlier.
  EXPECT_GE(FSEventsGetLastEventIdForDeviceBeforeTime(0, absolute_time_of(x) + 1), x);
  EXPECT_LT(FSEventsGetLastEventIdForDeviceBeforeTime(0, absolute_time_of(since) - 60), since);
  // A time far below what an id can express has to give 0, not the result of an overflowing
  // conversion.
  EXPECT_EQ(FSEventsGetLastEventIdForDeviceBeforeTime(0, -1e300), 0u);

  CFUUIDRef uuid = FSEventsCopyUUIDForDevice(0);
  ASSERT_NE(uuid, nullptr);
  const CFUUIDBytes bytes = CFUUIDGetUUIDBytes(uuid);
  const auto journal_uuid = journal_state(daemon.socket()).uuid;
  // Compares all 16 bytes: the UUID handed out for the device is the journal's own.
  EXPECT_EQ(std::memcmp(&bytes, journal_uuid.data(), sizeof bytes), 0);
  CFRelease(uuid);

  // The purge includes the id it names: the change `x` itself is gone afterwards, and the journal
  // no longer claims to be complete from before it.
  ASSERT_TRUE(FSEventsPurgeEventsForDeviceUpToEventId(0, x));
  EXPECT_TRUE(read_history(daemon.socket(), since, {tree}).of(tree, "x").empty());
  EXPECT_GE(journal_state(daemon.socket()).complete_since, x);
}

TEST(JournalCalls, WithoutTheServiceTheClockAnswers) {
  TempDir tmp;
  SocketSetting socket(tmp.path() + "/nobody-listens");
  const double now = absolute_time_of(
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count()));
  const FSEventStreamEventId id = FSEventsGetLastEventIdForDeviceBeforeTime(0, now);
  // The id is answered from the time alone, so turning it back must give the same time, within a
  // millisecond to allow for rounding in floating point.
  EXPECT_NEAR(absolute_time_of(id), now, 0.001);
  // Purging and the UUID need the journal itself, so without the service they report failure
  // instead of making something up.
  EXPECT_FALSE(FSEventsPurgeEventsForDeviceUpToEventId(0, id));
  EXPECT_EQ(FSEventsCopyUUIDForDevice(0), nullptr);
}

}  // namespace
