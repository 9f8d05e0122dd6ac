// Event ids: the wall clock's nanoseconds at the change, increasing across
// every stream, so ids of other processes and of the journal compare.
#include <gtest/gtest.h>
#include <time.h>

#include "stream_support.h"

namespace {

FSEventStreamEventId wall_clock_ns() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<FSEventStreamEventId>(now.tv_sec) * 1000000000u +
         static_cast<FSEventStreamEventId>(now.tv_nsec);
}

TEST(StreamEventIds, AreTheWallClockAtTheChangeAndIncreaseAcrossStreams) {
  TempDir a, b;
  Recorder first(a.path(), kFSEventStreamCreateFlagNoDefer, 0.01);
  Recorder second(b.path(), kFSEventStreamCreateFlagNoDefer, 0.01);
  ASSERT_TRUE(first.started() && second.started());
  ASSERT_TRUE(first.wait_ready() && second.wait_ready());
  FSEventStreamEventId last = 0;
  for (int round = 0; round < 3; ++round) {
    for (Recorder *r : {&first, &second}) {
      const std::string root = r == &first ? a.path() : b.path();
      // What the crawl window or the last round still had to say came before.
      r->run_for(0.05);
      r->clear();
      const FSEventStreamEventId before = wall_clock_ns();
      touch(root + "/f" + std::to_string(round));
      ASSERT_TRUE(r->wait_for(root + "/"));
      const FSEventStreamEventId after = wall_clock_ns();
      for (const Event &e : r->events()) {
        SCOPED_TRACE(e.path);
        EXPECT_GE(e.id, before);
        EXPECT_LE(e.id, after);
        EXPECT_GT(e.id, last);
        last = e.id;
      }
    }
  }
}

}  // namespace
