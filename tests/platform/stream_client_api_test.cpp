// The calls client programs make beyond create, schedule, start and stop:
// flushes, ids, dispatch queues, unscheduling, devices, extended data, the
// own-event mark, descriptions, and every call given what it should refuse.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "stream_support.h"

namespace {

// Drives the FSEventStream calls directly on raw streams and checks what comes back. make_stream
// ties a Seen to a stream through the context's info pointer, and seen_callback copies each
// delivered batch into it under its mutex. Tests then poll that record through run_until, which
// also runs the current run loop, since a stream scheduled there delivers only while the loop runs
// or a flush is made. A test that expects a change to be reported first schedules the stream,
// starts it and waits until it is ready. The stream holds a bare pointer to the Seen, so the Seen
// has to outlive it.
CFArrayRef paths_of(const std::vector<std::string> &paths) {
  CFMutableArrayRef array = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
  for (const std::string &p : paths) {
    CFStringRef s =
        CFStringCreateWithCString(kCFAllocatorDefault, p.c_str(), kCFStringEncodingUTF8);
    CFArrayAppendValue(array, s);  // a null string (not UTF-8) stays a null element
    if (s) CFRelease(s);
  }
  return array;
}

// What a raw stream was told, from whichever thread told it.
struct Seen {
  // Guards events, inodes and thread, which the callback writes. The fields then and extended are
  // read without it, so they must be set before the stream starts.
  std::mutex mutex;
  std::vector<Event> events;
  // One entry is pushed for each event, so index i here belongs to events[i]. Tests that clear
  // events alone break that pairing and must not read this afterwards.
  std::vector<std::uint64_t> inodes;  // extended data: the file id, 0 when absent
  std::thread::id thread;
  // Runs at the end of each callback with the mutex already released, so it may call has() and may
  // even end the stream.
  std::function<void(ConstFSEventStreamRef)> then;
  // Tells the callback how to cast an element: a dictionary when true, a string when false. A
  // wrong value would read one type as the other.
  bool extended = false;

  // The path must match exactly, including the slash that ends a folder's report. All the bits in
  // flags must be set in the event and others may be too, so the default of 0 accepts any event
  // for the path.
  bool has(const std::string &path, FSEventStreamEventFlags flags = 0) {
    std::lock_guard lock(mutex);
    for (const Event &e : events)
      if (e.path == path && (e.flags & flags) == flags) return true;
    return false;
  }
};

// Casts paths to a CFArray, which holds only for streams created with
// kFSEventStreamCreateFlagUseCFTypes. make_stream adds that flag itself; a test that creates its
// stream another way has to pass it.
void seen_callback(ConstFSEventStreamRef stream, void *info, size_t count, void *paths,
                   const FSEventStreamEventFlags flags[], const FSEventStreamEventId ids[]) {
  auto *seen = static_cast<Seen *>(info);
  {
    std::lock_guard lock(seen->mutex);
    seen->thread = std::this_thread::get_id();
    for (size_t i = 0; i < count; ++i) {
      const void *element = CFArrayGetValueAtIndex(static_cast<CFArrayRef>(paths), i);
      std::string path;
      std::uint64_t inode = 0;
      if (seen->extended) {
        auto dict = static_cast<CFDictionaryRef>(element);
        EXPECT_EQ(CFGetTypeID(dict), CFDictionaryGetTypeID());
        // Values got from a dictionary are borrowed, so neither the path nor the number is
        // released here.
        auto p = static_cast<CFStringRef>(
            CFDictionaryGetValue(dict, kFSEventStreamEventExtendedDataPathKey));
        path = p ? CFStringGetCStringPtr(p, kCFStringEncodingUTF8) : "";
        auto n = static_cast<CFNumberRef>(
            CFDictionaryGetValue(dict, kFSEventStreamEventExtendedFileIDKey));
        // Stays 0 when the dictionary has no file id. The 0 is still pushed, which keeps inodes in
        // step with events.
        int64_t value = 0;
        if (n) {
          EXPECT_TRUE(CFNumberGetValue(n, kCFNumberSInt64Type, &value));
        }
        inode = static_cast<std::uint64_t>(value);
      } else {
        path = CFStringGetCStringPtr(static_cast<CFStringRef>(element), kCFStringEncodingUTF8);
      }
      seen->events.push_back({path, flags[i], ids[i]});
      seen->inodes.push_back(inode);
    }
  }
  // Called after the lock's scope has closed because the mutex is not recursive: a hook that calls
  // has() would otherwise lock it twice on one thread. Nothing here touches the stream after the
  // hook, which may have released it.
  if (seen->then) seen->then(stream);
}

// Returns a reference the caller has to release, or null when the stream is refused, which some
// tests expect. With the default latency of 10 ms a change is delivered soon after the loop next
// runs.
FSEventStreamRef make_stream(Seen &seen, const std::vector<std::string> &paths,
                             FSEventStreamCreateFlags flags, double latency = 0.01,
                             FSEventStreamEventId since = kFSEventStreamEventIdSinceNow) {
  // The null callbacks mean that nothing retains or releases info, so the caller keeps the Seen
  // alive until the stream has ended.
  FSEventStreamContext context{0, &seen, nullptr, nullptr, nullptr};
  CFArrayRef array = paths_of(paths);
  seen.extended = flags & kFSEventStreamCreateFlagUseExtendedData;
  FSEventStreamRef stream =
      FSEventStreamCreate(kCFAllocatorDefault, seen_callback, &context, array, since, latency,
                          flags | kFSEventStreamCreateFlagUseCFTypes);
  CFRelease(array);
  return stream;
}

// Stops delivery, then takes the stream off its loop or queue, then drops the reference from its
// creation, in that order. Don't use the stream afterwards, and don't hold the Seen's mutex while
// calling this.
void end(FSEventStreamRef stream) {
  FSEventStreamStop(stream);
  FSEventStreamInvalidate(stream);
  FSEventStreamRelease(stream);
}

// Tests the condition before running the loop, so one that already holds returns true without
// delivering anything. False means that the deadline passed first. The condition must not need the
// caller to hold the Seen's mutex, because the callback takes it on this same thread.
bool run_until(const std::function<bool()> &done, double seconds = 10) {
  const CFAbsoluteTime deadline = CFAbsoluteTimeGetCurrent() + seconds;
  while (!done()) {
    if (CFAbsoluteTimeGetCurrent() > deadline) return false;
    // Waits at most 10 ms and returns after one source is handled, so the condition is tested
    // again soon after each delivery. If the mode has no source or timer the call returns at once,
    // and the loop spins until the deadline.
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.01, true);
  }
  return true;
}

// Runs the loop while it waits, so reports from the crawl may already be in the Seen when this
// returns. Tests that need a clean record flush and clear it afterwards.
bool wait_ready(FSEventStreamRef stream) {
  return run_until([stream] { return platform_stream_is_ready(stream) != 0; }, 30);
}

TEST(StreamClientApi, FlushSyncDeliversWhatIsPendingBeforeItReturns) {
  TempDir dir;
  Seen seen;
  // A latency far longer than the test: only the flush can deliver.
  FSEventStreamRef stream = make_stream(seen, {dir.path()}, 0, 1000);
  FSEventStreamScheduleWithRunLoop(stream, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
  ASSERT_TRUE(FSEventStreamStart(stream));
  ASSERT_TRUE(wait_ready(stream));
  FSEventStreamFlushSync(stream);  // what the crawl window had to say
  // Each round starts from an empty record, so the report it finds can't be left over from an
  // earlier round. The loop is not run between the change and the check, which leaves the flush as
  // the only way to deliver.
  for (int round = 0; round < 3; ++round) {
    {
      std::lock_guard lock(seen.mutex);
      seen.events.clear();
    }
    // A new subfolder changes the folder that holds it, so the report names the watched folder and
    // not the new one.
    make_dirs(dir / ("sub" + std::to_string(round)));
    FSEventStreamFlushSync(stream);
    EXPECT_TRUE(seen.has(dir.path() + "/")) << round;
    EXPECT_EQ(FSEventStreamGetLatestEventId(stream), seen.events.back().id);
  }
  // FlushAsync: the id it gives is the last one the next delivery brings.
  // (The new folders' own reports come once their crawls are done: let them.)
  CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.2, false);
  // Empties what the new folders left pending, so that the touch below is what the next delivery
  // ends with.
  FSEventStreamFlushSync(stream);
  touch(dir / "f");
  const FSEventStreamEventId last = FSEventStreamFlushAsync(stream);
  // FlushAsync returns before anything is delivered, so the loop has to run until the latest id
  // catches up with the one it gave.
  ASSERT_TRUE(run_until([&] { return FSEventStreamGetLatestEventId(stream) == last; }));
  EXPECT_EQ(seen.events.back().id, last);
  // Nothing pending: FlushAsync names what was delivered last, FlushSync returns at once.
  EXPECT_EQ(FSEventStreamFlushAsync(stream), last);
  FSEventStreamFlushSync(stream);
  end(stream);
}

TEST(StreamClientApi, EventIdsAndASinceWhenInThePast) {
  TempDir dir;
  const FSEventStreamEventId before = FSEventsGetCurrentEventId();
  // In the past, also when the user's processes have just taken ids faster
  // than one a microsecond (the current id is then the last of them).
  while (FSEventsGetCurrentEventId() == before) usleep(100);
  Seen seen;
  FSEventStreamRef stream = make_stream(seen, {dir.path()}, 0, 0.01, before);
  // Nothing has been delivered yet, so the latest id is still the one the stream was created with.
  EXPECT_EQ(FSEventStreamGetLatestEventId(stream), before);
  FSEventStreamScheduleWithRunLoop(stream, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
  ASSERT_TRUE(FSEventStreamStart(stream));
  // No history is kept: it is over at once.
  ASSERT_TRUE(
      run_until([&] { return seen.has(dir.path() + "/", kFSEventStreamEventFlagHistoryDone); }));
  // Looks at the first event of all: nothing reported may carry an id as old as the starting
  // point.
  EXPECT_GT(seen.events.front().id, before);
  ASSERT_TRUE(wait_ready(stream));
  touch(dir / "f");
  // The end-of-history marker and the report of the touch carry the same path, so has() with no
  // flags couldn't tell them apart. Wait instead for a second event and for the last one to lack
  // the marker's flag.
  ASSERT_TRUE(run_until([&] {
    std::lock_guard lock(seen.mutex);
    return seen.events.size() >= 2 &&
           !(seen.events.back().flags & kFSEventStreamEventFlagHistoryDone);
  }));
  // Ids are integers, so less than the current id plus one means at most the current id.
  EXPECT_LT(seen.events.back().id, FSEventsGetCurrentEventId() + 1);
  EXPECT_GT(FSEventsGetCurrentEventId(), before);
  end(stream);
}

TEST(StreamClientApi, ADispatchQueueDeliversOnItsThreadAndTheCallbackMayEndTheStream) {
  TempDir dir;
  Seen seen;
  FSEventStreamRef stream = make_stream(seen, {dir.path()}, kFSEventStreamCreateFlagNoDefer);
  dispatch_queue_t queue = dispatch_queue_create("stream.test", DISPATCH_QUEUE_SERIAL);
  FSEventStreamSetDispatchQueue(stream, queue);
  // Not on a run loop as well.
  FSEventStreamScheduleWithRunLoop(stream, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
  // A run loop reports finished at once when the mode holds no source or timer. That shows the
  // schedule call above added nothing, provided no earlier test left anything in this mode.
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, true), kCFRunLoopRunFinished);
  // Set before the start, from when the queue's thread may call back, but
  // armed only once this thread is done asking the stream whether it is ready.
  dispatch_semaphore_t ended = dispatch_semaphore_create(0);
  // Atomic because this thread sets it while the queue's thread reads it.
  std::atomic<bool> armed{false};
  seen.then = [&](ConstFSEventStreamRef s) {
    // Reports that come before arming, such as those of the crawl, are ignored, so the stream
    // can't be freed while the test thread is still asking whether it is ready.
    if (!armed || !seen.has(dir.path() + "/")) return;
    FSEventStreamRef own = const_cast<FSEventStreamRef>(s);
    // The same order as end(), here from inside the stream's own callback. The release gives up
    // the test's only reference.
    FSEventStreamStop(own);
    FSEventStreamInvalidate(own);
    FSEventStreamRelease(own);
    // Signalled last, so the waiting thread goes on only after the stop, invalidate and release
    // have returned.
    dispatch_semaphore_signal(ended);
  };
  ASSERT_TRUE(FSEventStreamStart(stream));
  dispatch_release(queue);  // the stream holds it
  while (!platform_stream_is_ready(stream))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  armed = true;
  make_dirs(dir / "sub");
  // Zero means signalled; anything else means that 20 seconds passed without the hook ending the
  // stream.
  ASSERT_EQ(dispatch_semaphore_wait(ended, dispatch_time(DISPATCH_TIME_NOW, 20 * NSEC_PER_SEC)), 0);
  // The callback wrote this before the hook signalled, so the wait above orders the read after the
  // write without the mutex.
  EXPECT_NE(seen.thread, std::this_thread::get_id());
  // Freed once the queue's perform lets go of it; refused from then on.
  for (int i = 0; i < 2000 && platform_live_stream_count() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The loop above gives up after 2000 turns of 5 ms, about 10 seconds. A count still above zero
  // stops the test here, before the old handle is used on purpose below.
  ASSERT_EQ(platform_live_stream_count(), 0);
  FSEventStreamFlushSync(stream);
  EXPECT_EQ(FSEventStreamCopyPathsBeingWatched(stream), nullptr);
  dispatch_release(ended);
}

TEST(StreamClientApi, UnscheduledItGathersAndScheduledAgainItDelivers) {
  TempDir dir;
  Seen seen;
  FSEventStreamRef stream = make_stream(seen, {dir.path()}, kFSEventStreamCreateFlagNoDefer);
  CFRunLoopRef loop = CFRunLoopGetCurrent();
  FSEventStreamScheduleWithRunLoop(stream, loop, kCFRunLoopDefaultMode);
  // A second mode shows that unscheduling from one leaves the other alone, and that both must go
  // before the stream has nowhere to deliver.
  FSEventStreamScheduleWithRunLoop(stream, loop, CFSTR("other"));
  ASSERT_TRUE(FSEventStreamStart(stream));
  ASSERT_TRUE(wait_ready(stream));
  FSEventStreamFlushSync(stream);  // what the crawl window had to say
  {
    std::lock_guard lock(seen.mutex);
    seen.events.clear();
  }
  FSEventStreamUnscheduleFromRunLoop(stream, loop, kCFRunLoopDefaultMode);
  // Finished means that the default mode has lost its source, although the stream is still
  // scheduled in the other mode.
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, true), kCFRunLoopRunFinished);
  FSEventStreamUnscheduleFromRunLoop(stream, loop, CFSTR("other"));
  make_dirs(dir / "while-away");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The thread only slept and never ran the loop, so a report here would have come from some other
  // thread.
  EXPECT_FALSE(seen.has(dir.path() + "/"));
  // The default mode is one of the common modes, so run_until, which runs the default mode, can
  // now deliver the change made while the stream was unscheduled.
  FSEventStreamScheduleWithRunLoop(stream, loop, kCFRunLoopCommonModes);
  EXPECT_TRUE(run_until([&] { return seen.has(dir.path() + "/"); }));
  end(stream);
}

TEST(StreamClientApi, PathsDescriptionAndDevice) {
  TempDir dir;
  Seen seen;
  // Neither a nor b exists. The first path cleans to the folder itself, since "a" and ".." cancel
  // out, and the second loses its trailing slash.
  FSEventStreamRef stream = make_stream(seen, {dir.path() + "/./a/..", dir / "b/"}, 0);
  CFArrayRef paths = FSEventStreamCopyPathsBeingWatched(stream);
  ASSERT_EQ(CFArrayGetCount(paths), 2);
  EXPECT_STREQ(CFStringGetCStringPtr(static_cast<CFStringRef>(CFArrayGetValueAtIndex(paths, 0)),
                                     kCFStringEncodingUTF8),
               dir.path().c_str());
  EXPECT_STREQ(CFStringGetCStringPtr(static_cast<CFStringRef>(CFArrayGetValueAtIndex(paths, 1)),
                                     kCFStringEncodingUTF8),
               (dir / "b").c_str());
  CFRelease(paths);
  CFStringRef description = FSEventStreamCopyDescription(stream);
  const std::string text = CFStringGetCStringPtr(description, kCFStringEncodingUTF8);
  EXPECT_NE(text.find(dir.path()), std::string::npos) << text;
  // The state shown for a stream that has been neither scheduled nor started.
  EXPECT_NE(text.find("state = made"), std::string::npos) << text;
  CFRelease(description);
  FSEventStreamShow(stream);
  // Zero is the answer for a stream that was not created relative to a device.
  EXPECT_EQ(FSEventStreamGetDeviceBeingWatched(stream), 0u);
  // The count goes from one to two and back to one, so the stream must still answer below. The
  // release at the end of the test is the one that frees it.
  FSEventStreamRetain(stream);
  FSEventStreamRelease(stream);
  description = FSEventStreamCopyDescription(stream);
  EXPECT_NE(description, nullptr);  // still held once more
  CFRelease(description);
  FSEventStreamRelease(stream);
}

// The mount point of a folder's file system, by walking up while the device stays.
std::string mount_point_of(const std::string &folder) {
  struct stat st;
  stat(folder.c_str(), &st);
  std::string at = folder;
  while (at != "/") {
    // From "/a/b" this gives "/a", and from "/a" an empty string, which stands for the root. The
    // folder must be an absolute path: without a slash, substr would return the whole string and
    // the walk would never end.
    std::string parent = at.substr(0, at.rfind('/'));
    if (parent.empty()) parent = "/";
    struct stat up;
    // A parent on another device means that the walk stands on the mount point. A parent that
    // can't be read also ends it, with the folder reached so far.
    if (stat(parent.c_str(), &up) != 0 || up.st_dev != st.st_dev) break;
    at = parent;
  }
  return at;
}

TEST(StreamClientApi, PathsAreCleanedByTheirSpellingAlone) {
  struct Case {
    std::string given, watched;
  };
  // The expected answers follow from the text alone. In "/a/../../b/." the first ".." removes a,
  // the second stays at the root, and the final "." is dropped, leaving "/b". "..x" is an ordinary
  // name, because only a component that is exactly ".." goes up.
  const Case cases[] = {
      {"/a//b/./c/../d", "/a/b/d"},
      {"/a/b/", "/a/b"},
      {"//", "/"},
      {"/..", "/"},
      {"/a/../..", "/"},
      {"/a/../../b/.", "/b"},
      {"/ab/../abc/..x", "/abc/..x"},
      {"/a/b/c/../../d", "/a/d"},
  };
  for (const Case &c : cases) {
    Seen seen;
    FSEventStreamRef stream = make_stream(seen, {c.given}, 0);
    ASSERT_NE(stream, nullptr) << c.given;
    CFArrayRef paths = FSEventStreamCopyPathsBeingWatched(stream);
    ASSERT_EQ(CFArrayGetCount(paths), 1);
    EXPECT_STREQ(CFStringGetCStringPtr(static_cast<CFStringRef>(CFArrayGetValueAtIndex(paths, 0)),
                                       kCFStringEncodingUTF8),
                 c.watched.c_str())
        << c.given;
    CFRelease(paths);
    FSEventStreamRelease(stream);
  }
}

TEST(StreamClientApi, RelativeToADeviceWatchesAndReportsBelowItsRoot) {
  TempDir dir;
  struct stat st;
  ASSERT_EQ(0, stat(dir.path().c_str(), &st));
  const std::string mount = mount_point_of(dir.path());
  // Drops the mount point and the slash after it. For "/tmp/x" a mount at "/" skips one character
  // and gives "tmp/x", while one at "/tmp" skips five and gives "x". The folder must lie below the
  // mount point: if it were the mount point itself, substr would throw.
  const std::string relative = dir.path().substr(mount == "/" ? 1 : mount.size() + 1);
  Seen seen;
  FSEventStreamContext context{0, &seen, nullptr, nullptr, nullptr};
  CFArrayRef paths = paths_of({relative});
  // make_stream only makes streams for absolute paths, so the flag for CoreFoundation types, which
  // seen_callback relies on, is passed here by hand.
  FSEventStreamRef stream = FSEventStreamCreateRelativeToDevice(
      kCFAllocatorDefault, seen_callback, &context, st.st_dev, paths, kFSEventStreamEventIdSinceNow,
      0.01, kFSEventStreamCreateFlagUseCFTypes | kFSEventStreamCreateFlagNoDefer);
  CFRelease(paths);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(FSEventStreamGetDeviceBeingWatched(stream), st.st_dev);
  CFArrayRef watched = FSEventStreamCopyPathsBeingWatched(stream);
  EXPECT_STREQ(CFStringGetCStringPtr(static_cast<CFStringRef>(CFArrayGetValueAtIndex(watched, 0)),
                                     kCFStringEncodingUTF8),
               relative.c_str());
  CFRelease(watched);
  FSEventStreamScheduleWithRunLoop(stream, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
  ASSERT_TRUE(FSEventStreamStart(stream));
  ASSERT_TRUE(wait_ready(stream));
  make_dirs(dir / "x");
  // Reports are spelled like the watched path: relative to the device's root with no leading
  // slash, but with the slash that ends a folder.
  EXPECT_TRUE(run_until([&] { return seen.has(relative + "/"); }));
  end(stream);
  paths = paths_of({"a"});
  // Device 0, which the getter returns for streams not tied to a device, is refused as a device to
  // watch.
  EXPECT_EQ(FSEventStreamCreateRelativeToDevice(kCFAllocatorDefault, seen_callback, &context, 0,
                                                paths, kFSEventStreamEventIdSinceNow, 0.01, 0),
            nullptr);
  CFRelease(paths);
}

TEST(StreamClientApi, ExtendedDataGivesEachEventsPathAndInode) {
  TempDir dir;
  make_dirs(dir / "folder");
  // Runs once at folder level and once at file level, because the level decides which item an
  // event names and so whose inode it carries.
  for (FSEventStreamCreateFlags kind :
       {FSEventStreamCreateFlags{0},
        FSEventStreamCreateFlags{kFSEventStreamCreateFlagFileEvents}}) {
    SCOPED_TRACE(kind);
    Seen seen;
    FSEventStreamRef stream = make_stream(
        seen, {dir.path()},
        kind | kFSEventStreamCreateFlagUseExtendedData | kFSEventStreamCreateFlagNoDefer);
    ASSERT_NE(stream, nullptr);
    FSEventStreamScheduleWithRunLoop(stream, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
    ASSERT_TRUE(FSEventStreamStart(stream));
    ASSERT_TRUE(wait_ready(stream));
    const std::string file = dir / "folder/file";
    touch(file);
    struct stat folder_st, file_st;
    ASSERT_EQ(0, stat((dir / "folder").c_str(), &folder_st));
    ASSERT_EQ(0, stat(file.c_str(), &file_st));
    // Without file events the report names the folder that holds the changed file, with a trailing
    // slash; with them it names the file.
    const std::string expected = kind ? file : dir / "folder/";
    ASSERT_TRUE(run_until([&] { return seen.has(expected); }));
    end(stream);  // not under seen's lock, which the stream's callback takes under the stream's
    std::lock_guard lock(seen.mutex);
    for (size_t i = 0; i < seen.events.size(); ++i)
      if (seen.events[i].path == expected) {
        EXPECT_EQ(seen.inodes[i], kind ? file_st.st_ino : folder_st.st_ino);
      }
    // Removes the file so that the second round's touch creates it again instead of finding it
    // there.
    unlink(file.c_str());
  }
  // Dictionaries only come as CoreFoundation types.
  FSEventStreamContext context{};
  CFArrayRef paths = paths_of({dir.path()});
  // Created directly because make_stream always adds the CoreFoundation types flag, and its
  // absence is what must be refused here.
  EXPECT_EQ(FSEventStreamCreate(kCFAllocatorDefault, seen_callback, &context, paths,
                                kFSEventStreamEventIdSinceNow, 0.01,
                                kFSEventStreamCreateFlagUseExtendedData),
            nullptr);
  CFRelease(paths);
}

// Clients pair a rename's ends by inode and forget an inode when its item
// goes: a removal, and both ends of a rename whose new name is gone at once,
// carry the inode the item had when it was made.
TEST(StreamClientApi, ExtendedDataKeepsTheInodeOfRemovedAndRenamedItems) {
  TempDir dir;
  Seen seen;
  FSEventStreamRef stream =
      make_stream(seen, {dir.path()},
                  kFSEventStreamCreateFlagFileEvents | kFSEventStreamCreateFlagUseExtendedData |
                      kFSEventStreamCreateFlagNoDefer);
  ASSERT_NE(stream, nullptr);
  FSEventStreamScheduleWithRunLoop(stream, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
  ASSERT_TRUE(FSEventStreamStart(stream));
  ASSERT_TRUE(wait_ready(stream));
  const std::string removed = dir / "removed", folder = dir / "folder";
  const std::string from = dir / "from", to = dir / "to";
  touch(removed);
  make_dirs(folder);
  touch(from);
  std::map<std::string, ino_t> made;
  // Notes each inode while the item still exists, then waits until its creation has been reported,
  // so that the removals below come after the stream knows the item.
  for (const std::string &path : {removed, folder, from}) {
    struct stat st;
    ASSERT_EQ(0, lstat(path.c_str(), &st));
    made[path] = st.st_ino;
    ASSERT_TRUE(run_until([&] { return seen.has(path, kFSEventStreamEventFlagItemCreated); }));
  }
  // A rename keeps the inode, so the new name is expected to carry that of the old one.
  made[to] = made[from];
  ASSERT_EQ(0, unlink(removed.c_str()));
  ASSERT_EQ(0, rmdir(folder.c_str()));
  ASSERT_EQ(0, rename(from.c_str(), to.c_str()));
  // The loop isn't run between the rename and this removal, so by the time either end is delivered
  // neither name exists and the inode can't be looked up by path.
  ASSERT_EQ(0, unlink(to.c_str()));
  ASSERT_TRUE(run_until([&] {
    return seen.has(removed, kFSEventStreamEventFlagItemRemoved) &&
           seen.has(folder, kFSEventStreamEventFlagItemRemoved) &&
           seen.has(from, kFSEventStreamEventFlagItemRenamed) &&
           seen.has(to, kFSEventStreamEventFlagItemRemoved);
  }));
  constexpr FSEventStreamEventFlags kGone =
      kFSEventStreamEventFlagItemRemoved | kFSEventStreamEventFlagItemRenamed;
  end(stream);  // not under seen's lock, which the stream's callback takes under the stream's
  std::lock_guard lock(seen.mutex);
  int checked = 0;
  for (size_t i = 0; i < seen.events.size(); ++i) {
    const Event &e = seen.events[i];
    // Creation events and paths that were not noted, such as the watched folder, are skipped. Only
    // removals and both ends of the rename are compared.
    if (!(e.flags & kGone) || !made.count(e.path)) continue;
    EXPECT_EQ(made[e.path], seen.inodes[i]) << e.path << " " << std::hex << e.flags;
    ++checked;
  }
  // At least one event for each of removed, folder, from and to. Without this the test would pass
  // even if the loop had compared nothing.
  EXPECT_GE(checked, 4);
}

TEST(StreamClientApi, MarkSelfFlagsOurOwnChangesWhereTheKernelSaysWhoMadeThem) {
  TempDir dir;
  make_dirs(dir / "mine");
  make_dirs(dir / "theirs");
  Seen seen;
  FSEventStreamRef stream = make_stream(
      seen, {dir.path()}, kFSEventStreamCreateFlagMarkSelf | kFSEventStreamCreateFlagNoDefer);
  FSEventStreamScheduleWithRunLoop(stream, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
  ASSERT_TRUE(FSEventStreamStart(stream));
  ASSERT_TRUE(wait_ready(stream));
  // Only a backend whose name starts with fanotify is expected to tell who made a change. With any
  // other, the checks below require that our own change goes unmarked.
  const bool knows_who = std::string(platform_stream_backend(stream)).starts_with("fanotify");
  // The crawl window's reports name no maker: out of the way first.
  FSEventStreamFlushSync(stream);
  {
    std::lock_guard lock(seen.mutex);
    seen.events.clear();
  }
  touch(dir / "mine/f");
  // The change under theirs has to come from another process. The child leaves through _exit, so
  // it runs neither the rest of the test nor the parent's exit handlers.
  const pid_t child = fork();
  if (child == 0) {
    const int fd = open((dir / "theirs/f").c_str(), O_CREAT | O_WRONLY, 0644);
    _exit(fd >= 0 ? 0 : 1);
  }
  int status = 0;
  // Once the child is gone its change has been made; if its open failed, the wait below fails for
  // want of a report.
  waitpid(child, &status, 0);
  ASSERT_TRUE(run_until([&] { return seen.has(dir / "mine/") && seen.has(dir / "theirs/"); }));
  end(stream);  // not under seen's lock, which the stream's callback takes under the stream's
  std::lock_guard lock(seen.mutex);
  for (const Event &e : seen.events) {
    SCOPED_TRACE(e.path);
    EXPECT_EQ(e.flags & 0x80000000u, 0u);  // nothing internal leaks
    if (e.path == dir / "theirs/") {
      EXPECT_FALSE(e.flags & kFSEventStreamEventFlagOwnEvent);
    }
    // The mark must match what the backend can know: set when it names the maker, clear when it
    // doesn't.
    if (e.path == dir / "mine/") {
      EXPECT_EQ(bool(e.flags & kFSEventStreamEventFlagOwnEvent), knows_who);
    }
  }
}

// Each misuse gets its documented answer; the sanitizer build checks that
// none reads freed memory or leaks.
TEST(StreamClientApi, MisuseIsRefusedWithoutHarm) {
  TempDir dir;
  Seen seen;
  FSEventStreamRef unscheduled = make_stream(seen, {dir.path()}, 0);
  FSEventStreamRef started = make_stream(seen, {dir.path()}, 0);
  // Freed last, so that no stream made meanwhile takes its address.
  FSEventStreamRef freed = make_stream(seen, {dir.path()}, 0);
  FSEventStreamRelease(freed);
  FSEventStreamScheduleWithRunLoop(started, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
  ASSERT_TRUE(FSEventStreamStart(started));
  EXPECT_FALSE(FSEventStreamStart(started));  // twice
  EXPECT_FALSE(FSEventStreamStart(unscheduled));
  // The null handle and the freed one must get the same answers: false, zero or null from calls
  // that return something, and no effect from the rest.
  for (FSEventStreamRef s : {FSEventStreamRef{nullptr}, freed}) {
    EXPECT_FALSE(FSEventStreamStart(s));
    FSEventStreamScheduleWithRunLoop(s, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
    FSEventStreamUnscheduleFromRunLoop(s, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
    FSEventStreamSetDispatchQueue(s, nullptr);
    EXPECT_EQ(FSEventStreamFlushAsync(s), 0u);
    FSEventStreamFlushSync(s);
    EXPECT_EQ(FSEventStreamGetLatestEventId(s), 0u);
    EXPECT_EQ(FSEventStreamGetDeviceBeingWatched(s), 0u);
    EXPECT_EQ(FSEventStreamCopyPathsBeingWatched(s), nullptr);
    EXPECT_EQ(FSEventStreamCopyDescription(s), nullptr);
    FSEventStreamShow(s);
    // The retain must not bring a dead handle back to life; the stop, invalidate and release that
    // follow are refused in the same way.
    FSEventStreamRetain(s);
    FSEventStreamStop(s);
    FSEventStreamInvalidate(s);
    FSEventStreamRelease(s);
  }
  // Unscheduled and not started: flushes have nothing to do.
  EXPECT_EQ(FSEventStreamFlushAsync(unscheduled), kFSEventStreamEventIdSinceNow);
  FSEventStreamFlushSync(unscheduled);
  FSEventStreamUnscheduleFromRunLoop(unscheduled, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
  // A started stream takes no other queue or loop.
  dispatch_queue_t queue = dispatch_queue_create("unused", DISPATCH_QUEUE_SERIAL);
  FSEventStreamSetDispatchQueue(started, queue);
  dispatch_release(queue);
  std::vector<std::string> nine;
  // A stream takes at most eight exclusion paths, so nine is the smallest list that is too long.
  for (int i = 0; i < 9; ++i) nine.push_back(dir / std::to_string(i));
  CFArrayRef too_many = paths_of(nine);
  EXPECT_FALSE(FSEventStreamSetExclusionPaths(unscheduled, too_many));
  CFRelease(too_many);
  struct Case {
    const char *what;
    std::vector<std::string> paths;
  } refused[] = {
      {"empty", {""}},
      {"not UTF-8", {"/tmp/\xff"}},
      {"one bad among good", {dir.path(), ""}},
      {"none", {}},
  };
  end(started);
  end(unscheduled);
  for (const Case &c : refused) {
    SCOPED_TRACE(c.what);
    // One bad path refuses the whole list. "\xff" is not valid UTF-8, so paths_of puts a null
    // element in its place. Nothing was created, so there is nothing to end.
    EXPECT_EQ(make_stream(seen, c.paths, 0), nullptr);
  }
}

}  // namespace
