/*
 * Checks when a thread's run loop performs its sources, which result each run reports, and how
 * loops behave under calls from other threads. The usual path is to add a TestSource under a mode,
 * signal it, run the loop for a bounded time, and compare the result with the count of performs.
 * Tests on the main test thread share that thread's loop, so whatever they add must be removed
 * before its locals go out of scope; a leftover would also keep a mode from being empty for a
 * later test. Where several threads take part, promises and joins fix the order of steps.
 */
#include <gtest/gtest.h>
#include <platform/CoreFoundation.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "runloop/source.h"
#include "test_source.h"

namespace {

using platform::runloop_add_source;
using platform::runloop_remove_source;
using platform::runloop_signal;

// Generous bound for a run that is expected to end through a source or a
// stop; reaching it means the loop hung.
constexpr CFTimeInterval kHangGuard = 10.0;

TEST(RunLoop, OnePerThreadAndMainIsTheLoadingThreads) {
  CFRunLoopRef mine = CFRunLoopGetCurrent();
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(CFRunLoopGetCurrent(), mine);
  EXPECT_EQ(CFRunLoopGetMain(), mine) << "tests run on the thread that loaded the layer";
  CFRunLoopRef other = nullptr;
  CFRunLoopRef main_seen_there = nullptr;
  std::thread([&] {
    other = CFRunLoopGetCurrent();
    main_seen_there = CFRunLoopGetMain();
  }).join();
  // Only the pointer's value is compared: the thread has ended, and its loop must not be used any
  // more.
  EXPECT_NE(other, nullptr);
  EXPECT_NE(other, mine);
  EXPECT_EQ(main_seen_there, mine);
}

TEST(RunLoop, ModesAreComparedByContent) {
  CFRunLoopRef loop = CFRunLoopGetCurrent();
  TestSource source;
  // Built from text instead of taken from the constant. If modes were told apart by address, the
  // default run below would not find this source.
  Mode same_text("kCFRunLoopDefaultMode");
  runloop_add_source(loop, &source, same_text);
  runloop_signal(loop, &source);
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, true), kCFRunLoopRunHandledSource);
  EXPECT_EQ(source.performs(), 1);
  runloop_remove_source(loop, &source);
}

// A source signalled from elsewhere waits for a run in its own mode and is
// then performed on the loop's thread.
TEST(RunLoop, SourceIsPerformedOnItsLoopOnlyInItsMode) {
  CFRunLoopRef loop = CFRunLoopGetCurrent();
  TestSource source;
  TestSource elsewhere;
  Mode other("other");
  runloop_add_source(loop, &source, kCFRunLoopDefaultMode);
  // Keeps the other mode from being empty. Without it the run there would report finished at once
  // and show nothing about the pending source.
  runloop_add_source(loop, &elsewhere, other);

  // The join makes the signal pending before the first run, so zero performs there cannot be put
  // down to a late signal.
  std::thread([&] { runloop_signal(loop, &source); }).join();
  EXPECT_EQ(CFRunLoopRunInMode(other, 0.05, false), kCFRunLoopRunTimedOut);
  EXPECT_EQ(source.performs(), 0);

  // No new signal is sent: the run in the other mode must have left the first one pending for this
  // run.
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, kHangGuard, true),
            kCFRunLoopRunHandledSource);
  EXPECT_EQ(source.performs(), 1);
  EXPECT_EQ(source.thread(), std::this_thread::get_id());
  EXPECT_EQ(elsewhere.performs(), 0);

  runloop_remove_source(loop, &source);
  runloop_remove_source(loop, &elsewhere);
}

TEST(RunLoop, SourceInSeveralModesIsServedInEach) {
  CFRunLoopRef loop = CFRunLoopGetCurrent();
  TestSource source;
  Mode other("other");
  runloop_add_source(loop, &source, kCFRunLoopDefaultMode);
  runloop_add_source(loop, &source, other);
  runloop_add_source(loop, &source, other);  // adding twice changes nothing
  runloop_signal(loop, &source);
  EXPECT_EQ(CFRunLoopRunInMode(other, 0, true), kCFRunLoopRunHandledSource);
  // The run before used up the signal, although the source sits in two modes, so the second mode
  // needs a new one.
  runloop_signal(loop, &source);
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, true), kCFRunLoopRunHandledSource);
  EXPECT_EQ(source.performs(), 2);
  // One removal takes the source out of both modes, and undoes the double add too: the run below
  // finds the other mode empty.
  runloop_remove_source(loop, &source);
  EXPECT_EQ(CFRunLoopRunInMode(other, 0, true), kCFRunLoopRunFinished);
}

TEST(RunLoop, WakesWhenSignalledFromAnotherThread) {
  CFRunLoopRef loop = CFRunLoopGetCurrent();
  TestSource source;
  runloop_add_source(loop, &source, kCFRunLoopDefaultMode);
  // The result does not depend on the sleep. A signal that comes before the loop sleeps stays
  // pending and ends the run just the same; the delay only makes the sleeping case likely.
  std::thread signaller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the loop fall asleep
    runloop_signal(loop, &source);
  });
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, kHangGuard, true),
            kCFRunLoopRunHandledSource);
  // The loop can return while the signaller is still inside its call, so the thread must end
  // before the source goes away.
  signaller.join();
  EXPECT_EQ(source.performs(), 1);
  runloop_remove_source(loop, &source);
}

// Five signals before the first run give perform 1, the two sent during it give perform 2, and the
// third run finds nothing pending, so the count stays at 2.
TEST(RunLoop, SignalsCoalesceUntilPerformedAndOneDuringPerformRunsItOnceMore) {
  CFRunLoopRef loop = CFRunLoopGetCurrent();
  TestSource source;
  runloop_add_source(loop, &source, kCFRunLoopDefaultMode);
  for (int i = 0; i < 5; ++i) runloop_signal(loop, &source);
  source.on_perform([&](int call) {
    if (call == 1) {
      runloop_signal(loop, &source);
      runloop_signal(loop, &source);
    }
  });
  // A run of zero seconds makes one pass without sleeping. With the last argument false it reports
  // a timeout even though it performed a source.
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false), kCFRunLoopRunTimedOut);
  EXPECT_EQ(source.performs(), 1) << "one pass performs a source once";
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false), kCFRunLoopRunTimedOut);
  EXPECT_EQ(source.performs(), 2) << "signals during the perform make exactly one more";
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false), kCFRunLoopRunTimedOut);
  EXPECT_EQ(source.performs(), 2);
  runloop_remove_source(loop, &source);
}

TEST(RunLoop, RunResults) {
  CFRunLoopRef loop = CFRunLoopGetCurrent();
  TestSource source;
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, kHangGuard, false), kCFRunLoopRunFinished)
      << "a mode without sources ends at once";
  // A null mode is reported like an empty one.
  EXPECT_EQ(CFRunLoopRunInMode(nullptr, 0, false), kCFRunLoopRunFinished);

  runloop_add_source(loop, &source, kCFRunLoopDefaultMode);
  // The source keeps the mode alive but is not signalled, so asking to return after a handled
  // source has no effect and the time runs out.
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.02, true), kCFRunLoopRunTimedOut);
  // A negative time counts as already run out, not as a wait without end.
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, -1, true), kCFRunLoopRunTimedOut);

  runloop_signal(loop, &source);
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, kHangGuard, true),
            kCFRunLoopRunHandledSource);
  runloop_signal(loop, &source);
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.02, false), kCFRunLoopRunTimedOut)
      << "without returnAfterSourceHandled the run lasts its time";
  EXPECT_EQ(source.performs(), 2);
  runloop_remove_source(loop, &source);
}

TEST(RunLoop, SourceMayRemoveItselfInItsPerform) {
  CFRunLoopRef loop = CFRunLoopGetCurrent();
  TestSource source;
  runloop_add_source(loop, &source, kCFRunLoopDefaultMode);
  // Removing from inside the perform must not wait for that perform to end, as a removal from
  // another thread does: the loop would then wait for itself.
  source.on_perform([&](int) {
    runloop_remove_source(loop, &source);
    runloop_signal(loop, &source);  // too late: it is gone
  });
  runloop_signal(loop, &source);
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, kHangGuard, false), kCFRunLoopRunFinished)
      << "its mode is empty once it is gone";
  EXPECT_EQ(source.performs(), 1);
}

// Both sources are pending before the one pass, so the one performed second would run too if its
// removal left its signal in force.
TEST(RunLoop, RemovedPendingSourceIsNotPerformed) {
  CFRunLoopRef loop = CFRunLoopGetCurrent();
  TestSource first;
  TestSource second;
  runloop_add_source(loop, &first, kCFRunLoopDefaultMode);
  runloop_add_source(loop, &second, kCFRunLoopDefaultMode);
  runloop_signal(loop, &first);
  runloop_signal(loop, &second);
  // Whichever runs first removes the other.
  first.on_perform([&](int) { runloop_remove_source(loop, &second); });
  second.on_perform([&](int) { runloop_remove_source(loop, &first); });
  CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
  // The sum is checked because the test does not rely on which source goes first.
  EXPECT_EQ(first.performs() + second.performs(), 1);
  // One of these two removals repeats the one made in the perform, so removing a source that is
  // already gone must do no harm.
  runloop_remove_source(loop, &first);
  runloop_remove_source(loop, &second);
}

TEST(RunLoop, RemovalFromAnotherThreadWaitsForThePerformUnderWay) {
  std::promise<CFRunLoopRef> loop_ready;
  std::promise<void> perform_started;
  std::promise<void> release_perform;
  std::shared_future<void> released = release_perform.get_future().share();
  std::atomic<bool> perform_ended{false};
  TestSource source;
  source.on_perform([&](int) {
    perform_started.set_value();
    released.wait();
    perform_ended = true;
  });

  std::promise<void> remover_done;
  std::thread loop_thread([&] {
    CFRunLoopRef loop = CFRunLoopGetCurrent();
    runloop_add_source(loop, &source, kCFRunLoopDefaultMode);
    loop_ready.set_value(loop);
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, kHangGuard, false);
    // The loop dies with its thread: no call into it may still be under way.
    remover_done.get_future().wait();
  });
  CFRunLoopRef loop = loop_ready.get_future().get();
  runloop_signal(loop, &source);
  // The remover starts only once the perform is surely under way; an earlier removal would have
  // nothing to wait for.
  perform_started.get_future().wait();

  std::atomic<bool> ended_when_removed{false};
  std::thread remover([&] {
    runloop_remove_source(loop, &source);
    // Read right after the removal returns. It is true only if the removal outlasted the perform,
    // which stays blocked until the release below.
    ended_when_removed = perform_ended.load();
    remover_done.set_value();
  });
  // Give the remover time to reach its wait; without one it would return now.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The release comes from a third thread, since the loop's thread is held in the perform and the
  // remover is waiting for it.
  release_perform.set_value();
  remover.join();
  loop_thread.join();  // its run finds the mode empty and ends
  EXPECT_TRUE(ended_when_removed);
  EXPECT_EQ(source.performs(), 1);
}

// A perform that runs the loop in another mode serves that mode's sources,
// and is not entered again itself.
TEST(RunLoop, NestedRunInAnotherMode) {
  CFRunLoopRef loop = CFRunLoopGetCurrent();
  TestSource outer;
  TestSource inner;
  Mode nested("nested");
  runloop_add_source(loop, &outer, kCFRunLoopDefaultMode);
  // The outer source is in the nested mode as well, so the mode does not keep it out of the nested
  // run; only the rule against re-entry does.
  runloop_add_source(loop, &outer, nested);
  runloop_add_source(loop, &inner, nested);
  CFRunLoopRunResult nested_result = kCFRunLoopRunFinished;
  int inner_performs_seen = -1;
  outer.on_perform([&](int call) {
    // The signal sent below brings a second perform in a later run, which must not nest again.
    if (call != 1) return;
    runloop_signal(loop, &outer);
    runloop_signal(loop, &inner);
    nested_result = CFRunLoopRunInMode(nested, 0, false);
    // Taken while the outer perform is still running, which shows that the nested run itself
    // served the inner source.
    inner_performs_seen = inner.performs();
  });
  runloop_signal(loop, &outer);
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, kHangGuard, true),
            kCFRunLoopRunHandledSource);
  EXPECT_EQ(nested_result, kCFRunLoopRunTimedOut);
  EXPECT_EQ(inner_performs_seen, 1);
  EXPECT_EQ(outer.performs(), 1) << "a source is never performed inside its own perform";
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, kHangGuard, true), kCFRunLoopRunHandledSource)
      << "the signal it got meanwhile is served afterwards";
  EXPECT_EQ(outer.performs(), 2);
  runloop_remove_source(loop, &outer);
  runloop_remove_source(loop, &inner);
}

// Many threads signalling at once: every signal is followed by a perform
// that sees it, or the loop would wait forever for the last one.
TEST(RunLoop, NoSignalIsLostUnderContention) {
  constexpr int kThreads = 8;
  constexpr int kSignalsEach = 2000;
  CFRunLoopRef loop = CFRunLoopGetCurrent();
  TestSource source;
  std::atomic<int> sent{0};
  int seen = 0;
  source.on_perform([&](int) {
    // Each thread counts its signal before sending it, so a perform that follows the last signal
    // reads the full 8 * 2000 = 16000 and stops the loop.
    seen = sent.load();
    if (seen == kThreads * kSignalsEach) CFRunLoopStop(loop);
  });
  runloop_add_source(loop, &source, kCFRunLoopDefaultMode);
  std::vector<std::thread> signallers;
  for (int t = 0; t < kThreads; ++t) {
    signallers.emplace_back([&] {
      for (int i = 0; i < kSignalsEach; ++i) {
        ++sent;
        runloop_signal(loop, &source);
      }
    });
  }
  // If the last signal were lost, the loop would sleep until the guard and report a timeout
  // instead of a stop.
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, kHangGuard, false), kCFRunLoopRunStopped);
  // The total can be reached while a thread is still inside its signal call, so all must end
  // before the source is removed.
  for (auto &thread : signallers) thread.join();
  EXPECT_EQ(seen, kThreads * kSignalsEach);
  // Only an upper bound holds, since signals that arrive before a perform share it.
  EXPECT_LE(source.performs(), kThreads * kSignalsEach);
  runloop_remove_source(loop, &source);
}

TEST(RunLoop, LoopOfAnEndedThreadIsFreedAfterItsSourcesAreRemoved) {
  // The sanitizer build reports the loop as leaked, or its use after free,
  // if the thread's end does not free it cleanly.
  for (int i = 0; i < 20; ++i) {
    // Each round uses a new thread, and so a new loop, which goes away when that thread ends.
    std::thread([] {
      TestSource source;
      CFRunLoopRef loop = CFRunLoopGetCurrent();
      runloop_add_source(loop, &source, kCFRunLoopDefaultMode);
      runloop_signal(loop, &source);
      EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, true), kCFRunLoopRunHandledSource);
      // Must come before the lambda ends: the source is a local and would otherwise die while the
      // loop still lists it.
      runloop_remove_source(loop, &source);
    }).join();
  }
}

}  // namespace
