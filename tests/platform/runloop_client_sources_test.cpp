// The run-loop objects clients make: sources of version 0, timers and
// descriptor sources, on real threads, eventfds and pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <platform/CoreFoundation.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Runs the calling thread's own loop in short bounded passes and checks each pass's result code
// against what the callbacks recorded. The callbacks reach their records, which live on the test's
// stack, through the context's info pointer, so a record must outlive the object pointing at it.
// Objects go from creation to being added to a mode, made ready by a signal, a due date or a
// descriptor, then served by a pass and finally removed or invalidated. The tests share one
// thread's loop, so those that add objects end with the default mode empty, which a finished
// result shows.
struct Counts {
  std::atomic<int> performs{0};
  int schedules = 0;
  int cancels = 0;
  int releases = 0;
  // Optional extra step inside the perform callback, run on the thread that performs; left empty,
  // it is skipped.
  std::function<void()> during;
};

// Returns a source the caller owns one reference to. No retain callback is set, so counts is
// merely pointed at and must stay alive until the release callback has run.
CFRunLoopSourceRef make_source(Counts &counts) {
  CFRunLoopSourceContext context{};
  context.info = &counts;
  // Runs when the source is freed, so releases going to 1 is how the tests see that the last
  // reference went.
  context.release = [](const void *info) {
    ++static_cast<Counts *>(const_cast<void *>(info))->releases;
  };
  context.schedule = [](void *info, CFRunLoopRef, CFStringRef) {
    ++static_cast<Counts *>(info)->schedules;
  };
  context.cancel = [](void *info, CFRunLoopRef, CFStringRef) {
    ++static_cast<Counts *>(info)->cancels;
  };
  context.perform = [](void *info) {
    auto *c = static_cast<Counts *>(info);
    // Counted before the extra step, since that step may take the source out of the loop.
    ++c->performs;
    if (c->during) c->during();
  };
  return CFRunLoopSourceCreate(kCFAllocatorDefault, 0, &context);
}

TEST(RunLoopClientSource, SignalledFromAnotherThreadIsPerformedOnTheLoopsThread) {
  Counts counts;
  CFRunLoopSourceRef source = make_source(counts);
  ASSERT_NE(source, nullptr);
  CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopDefaultMode);
  EXPECT_EQ(counts.schedules, 1);
  CFRelease(source);  // the loop holds it now
  EXPECT_TRUE(CFRunLoopContainsSource(CFRunLoopGetCurrent(), source, kCFRunLoopDefaultMode));
  const std::thread::id me = std::this_thread::get_id();
  std::thread::id performed_on;
  counts.during = [&] { performed_on = std::this_thread::get_id(); };
  // The signal may land before or during the pass below, and nothing else wakes the loop, so the
  // pass has to notice it either way. Ten seconds is only an upper bound: with true as the last
  // argument it returns after one handled source.
  std::thread other([source] { CFRunLoopSourceSignal(source); });
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, true), kCFRunLoopRunHandledSource);
  other.join();
  EXPECT_EQ(counts.performs.load(), 1);
  EXPECT_EQ(performed_on, me);
  // Not signalled again: nothing to perform.
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.02, true), kCFRunLoopRunTimedOut);
  // Removed inside its own perform, which drops the loop's last reference.
  counts.during = [source] {
    // After this call the captured pointer must not be used again, because the test gave up its
    // own reference earlier.
    CFRunLoopRemoveSource(CFRunLoopGetCurrent(), source, kCFRunLoopDefaultMode);
  };
  CFRunLoopSourceSignal(source);
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, true), kCFRunLoopRunHandledSource);
  EXPECT_EQ(counts.cancels, 1);
  EXPECT_EQ(counts.releases, 1);  // freed
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, true), kCFRunLoopRunFinished);
}

TEST(RunLoopClientSource, CommonModesServeTheDefaultModeAndModesAreRemovedOneByOne) {
  Counts counts;
  CFRunLoopSourceRef source = make_source(counts);
  CFRunLoopRef loop = CFRunLoopGetCurrent();
  CFStringRef other = CFSTR("other-mode");
  // The common modes include the default mode but not other-mode, which therefore needs a
  // registration of its own.
  CFRunLoopAddSource(loop, source, kCFRunLoopCommonModes);
  CFRunLoopAddSource(loop, source, other);
  CFRunLoopSourceSignal(source);
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, true), kCFRunLoopRunHandledSource);
  CFRunLoopRemoveSource(loop, source, kCFRunLoopCommonModes);
  // Zero seconds is enough: an empty mode finishes at once, where one still holding the source
  // would time out.
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, true), kCFRunLoopRunFinished);
  CFRunLoopSourceSignal(source);
  EXPECT_EQ(CFRunLoopRunInMode(other, 10, true), kCFRunLoopRunHandledSource);
  EXPECT_EQ(counts.performs.load(), 2);
  // Takes the source out of other-mode too, while the test's own reference keeps the object usable
  // for the checks that follow.
  CFRunLoopSourceInvalidate(source);
  EXPECT_FALSE(CFRunLoopSourceIsValid(source));
  EXPECT_EQ(CFRunLoopRunInMode(other, 0, true), kCFRunLoopRunFinished);
  CFRunLoopSourceSignal(source);  // a no-op now
  CFRunLoopAddSource(loop, source, other);
  EXPECT_FALSE(CFRunLoopContainsSource(loop, source, other));
  CFRelease(source);
  EXPECT_EQ(counts.releases, 1);
}

TEST(RunLoopClientSource, MisuseIsRefused) {
  CFRunLoopSourceContext context{};
  EXPECT_EQ(CFRunLoopSourceCreate(kCFAllocatorDefault, 0, &context), nullptr);  // no perform
  // With perform filled in, the version is the only thing left to refuse in the next call.
  context.perform = [](void *) {};
  context.version = 1;
  EXPECT_EQ(CFRunLoopSourceCreate(kCFAllocatorDefault, 0, &context), nullptr);
  EXPECT_EQ(CFRunLoopSourceCreate(kCFAllocatorDefault, 0, nullptr), nullptr);
  // These calls have no result to check; they only have to return when given null.
  CFRunLoopAddSource(nullptr, nullptr, nullptr);
  CFRunLoopRemoveSource(CFRunLoopGetCurrent(), nullptr, kCFRunLoopDefaultMode);
  CFRunLoopSourceSignal(nullptr);
  CFRunLoopSourceInvalidate(nullptr);
  EXPECT_FALSE(CFRunLoopSourceIsValid(nullptr));
  EXPECT_FALSE(CFRunLoopContainsSource(nullptr, nullptr, nullptr));
}

TEST(RunLoopTimer, FiresOnceOrRepeatsOnTheWallClock) {
  struct Fired {
    int count = 0;
    int stop_after;
  } once{0, 1}, repeating{0, 3};
  const auto callout = [](CFRunLoopTimerRef timer, void *info) {
    auto *f = static_cast<Fired *>(info);
    // The interval check leaves the one-shot timer alone: its count also reaches its limit, 1 ==
    // 1, but its interval is 0, so the loop itself has to invalidate it. The repeating one stops
    // here on its third call.
    if (++f->count == f->stop_after && CFRunLoopTimerGetInterval(timer) > 0)
      CFRunLoopTimerInvalidate(timer);
  };
  CFRunLoopTimerContext c1{0, &once, nullptr, nullptr, nullptr};
  CFRunLoopTimerContext c2{0, &repeating, nullptr, nullptr, nullptr};
  const CFAbsoluteTime start = CFAbsoluteTimeGetCurrent();
  CFRunLoopTimerRef single =
      CFRunLoopTimerCreate(kCFAllocatorDefault, start + 0.05, 0, 0, 0, callout, &c1);
  // Due at once, as its first date is 100 seconds past, or 10,000 periods of 0.01. It stops at
  // three calls, so the test does not tell whether missed periods are made up for.
  CFRunLoopTimerRef every =
      CFRunLoopTimerCreate(kCFAllocatorDefault, start - 100, 0.01, 0, 0, callout, &c2);
  ASSERT_NE(single, nullptr);
  ASSERT_NE(every, nullptr);
  EXPECT_GT(CFRunLoopTimerGetNextFireDate(single), start);
  CFRunLoopAddTimer(CFRunLoopGetCurrent(), single, kCFRunLoopDefaultMode);
  CFRunLoopAddTimer(CFRunLoopGetCurrent(), every, kCFRunLoopCommonModes);
  // Runs until both have invalidated themselves and the mode is empty.
  const auto deadline = CFAbsoluteTimeGetCurrent() + 20;
  // A pass that ends with a timer still valid times out after a second and is repeated; the
  // deadline turns a timer that never ends into a failure instead of a hang.
  while (CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1, false) != kCFRunLoopRunFinished)
    ASSERT_LT(CFAbsoluteTimeGetCurrent(), deadline);
  EXPECT_EQ(once.count, 1);
  EXPECT_EQ(repeating.count, 3);
  EXPECT_GE(CFAbsoluteTimeGetCurrent(), start + 0.05);
  EXPECT_FALSE(CFRunLoopTimerIsValid(single));
  EXPECT_EQ(CFRunLoopTimerGetNextFireDate(single), 0);
  CFRelease(single);
  CFRelease(every);
  EXPECT_EQ(CFRunLoopTimerCreate(kCFAllocatorDefault, start, 0, 0, 0, nullptr, nullptr), nullptr);
}

TEST(RunLoopTimer, AbsoluteTimeIsTheWallClockSince2001) {
  const double unix_seconds = static_cast<double>(time(nullptr));
  // time() drops the fraction of a second, so a difference of nearly 1 is normal and the tolerance
  // has to exceed it.
  EXPECT_NEAR(CFAbsoluteTimeGetCurrent() + kCFAbsoluteTimeIntervalSince1970, unix_seconds, 2.0);
}

TEST(RunLoopFileDescriptor, ReadAndWriteCallbacksFireOnceEachUntilEnabledAgain) {
  int pipe_fds[2];
  ASSERT_EQ(0, pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC));
  struct Seen {
    std::vector<CFOptionFlags> types;
  } reader, writer;
  const auto callout = [](CFFileDescriptorRef, CFOptionFlags types, void *info) {
    static_cast<Seen *>(info)->types.push_back(types);
  };
  CFFileDescriptorContext rc{0, &reader, nullptr, nullptr, nullptr};
  CFFileDescriptorContext wc{0, &writer, nullptr, nullptr, nullptr};
  // The true argument hands the pipe end over to be closed on invalidation, so the test never
  // closes it itself.
  CFFileDescriptorRef in =
      CFFileDescriptorCreate(kCFAllocatorDefault, pipe_fds[0], true, callout, &rc);
  CFFileDescriptorRef out =
      CFFileDescriptorCreate(kCFAllocatorDefault, pipe_fds[1], true, callout, &wc);
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(CFFileDescriptorGetNativeDescriptor(in), pipe_fds[0]);
  CFRunLoopSourceRef in_source = CFFileDescriptorCreateRunLoopSource(kCFAllocatorDefault, in, 0);
  CFRunLoopSourceRef out_source = CFFileDescriptorCreateRunLoopSource(kCFAllocatorDefault, out, 0);
  // Asking again gives the same source with one more reference, which the next line gives back;
  // the first is kept until the end.
  EXPECT_EQ(CFFileDescriptorCreateRunLoopSource(kCFAllocatorDefault, in, 0), in_source);
  CFRelease(in_source);
  CFRunLoopAddSource(CFRunLoopGetCurrent(), in_source, kCFRunLoopDefaultMode);
  CFRunLoopAddSource(CFRunLoopGetCurrent(), out_source, kCFRunLoopDefaultMode);
  // Callbacks start out disabled, so adding the sources to the loop is not enough to have them
  // called.
  CFFileDescriptorEnableCallBacks(in, kCFFileDescriptorReadCallBack);
  CFFileDescriptorEnableCallBacks(out, kCFFileDescriptorWriteCallBack);
  // Writable at once; nothing to read yet.
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, true), kCFRunLoopRunHandledSource);
  EXPECT_EQ(writer.types, std::vector<CFOptionFlags>{kCFFileDescriptorWriteCallBack});
  EXPECT_TRUE(reader.types.empty());
  // Still writable, but the callback is off until enabled again.
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, true), kCFRunLoopRunTimedOut);
  // The write callback is off by now, so only this byte becoming readable can end the next pass as
  // handled.
  std::thread later([&] { ASSERT_EQ(1, write(pipe_fds[1], "x", 1)); });
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, true), kCFRunLoopRunHandledSource);
  later.join();
  EXPECT_EQ(reader.types, std::vector<CFOptionFlags>{kCFFileDescriptorReadCallBack});
  // The callout never reads the byte, so the pipe stays readable and only the disabled callback
  // keeps this pass quiet.
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, true), kCFRunLoopRunTimedOut);
  CFFileDescriptorEnableCallBacks(in, kCFFileDescriptorReadCallBack);  // the byte is still there
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, true), kCFRunLoopRunHandledSource);
  EXPECT_EQ(reader.types.size(), 2u);
  // Invalidation takes the sources out of the loop and closes the descriptors.
  CFFileDescriptorInvalidate(in);
  CFFileDescriptorInvalidate(out);
  EXPECT_FALSE(CFRunLoopSourceIsValid(in_source));
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, true), kCFRunLoopRunFinished);
  // F_GETFD fails on a closed descriptor, which shows that invalidation closed it.
  EXPECT_EQ(fcntl(pipe_fds[0], F_GETFD), -1);
  CFRelease(in_source);
  CFRelease(out_source);
  CFRelease(in);
  CFRelease(out);
  // Each call has a single fault, first the negative descriptor, then the missing callout. Passing
  // false keeps descriptor 0 from being owned.
  EXPECT_EQ(CFFileDescriptorCreate(kCFAllocatorDefault, -1, false, callout, nullptr), nullptr);
  EXPECT_EQ(CFFileDescriptorCreate(kCFAllocatorDefault, 0, false, nullptr, nullptr), nullptr);
  CFFileDescriptorEnableCallBacks(nullptr, kCFFileDescriptorReadCallBack);
  EXPECT_EQ(CFFileDescriptorCreateRunLoopSource(kCFAllocatorDefault, nullptr, 0), nullptr);
}

}  // namespace
