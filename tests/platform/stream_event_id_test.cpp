// Event ids: the wall clock's microseconds at the change, increasing across
// every stream and every process of the user, exact as a double, so ids of
// other processes and of the journal compare.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "fsevents/event_id.h"
#include "stream_support.h"

namespace {

FSEventStreamEventId wall_clock_us() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<FSEventStreamEventId>(now.tv_sec) * 1000000u +
         static_cast<FSEventStreamEventId>(now.tv_nsec) / 1000u;
}

constexpr FSEventStreamEventId kExactInADouble = FSEventStreamEventId{1} << 53;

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
      const FSEventStreamEventId before = wall_clock_us();
      touch(root + "/f" + std::to_string(round));
      ASSERT_TRUE(r->wait_for(root + "/"));
      const FSEventStreamEventId after = std::max(wall_clock_us(), FSEventsGetCurrentEventId());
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

// A binding that hands ids on as doubles (JavaScript's numbers) keeps them
// apart: a rename's two ends, consecutive ids, stay two numbers.
TEST(StreamEventIds, SurviveADoubleAndARenamesEndsStayApart) {
  TempDir dir;
  touch(dir / "from");
  Recorder r(dir.path(), kFSEventStreamCreateFlagFileEvents, 0.05);
  ASSERT_TRUE(r.wait_ready());
  ASSERT_EQ(0, std::rename((dir / "from").c_str(), (dir / "to").c_str()));
  ASSERT_TRUE(r.wait_for(dir / "to", kFSEventStreamEventFlagItemRenamed));
  std::set<double> seen;
  FSEventStreamEventId from_id = 0, to_id = 0;
  for (const Event &e : r.events()) {
    EXPECT_LT(e.id, kExactInADouble);
    EXPECT_EQ(e.id, static_cast<FSEventStreamEventId>(static_cast<double>(e.id)));
    if (e.id) {
      EXPECT_TRUE(seen.insert(static_cast<double>(e.id)).second) << e.path;
    }
    if (e.path == dir / "from") from_id = e.id;
    if (e.path == dir / "to") to_id = e.id;
  }
  EXPECT_EQ(from_id + 1, to_id);
  EXPECT_LT(FSEventsGetCurrentEventId(), kExactInADouble);
}

// Two processes started together, each taking ids as fast as it can: no id
// is given twice, and each one's ids increase.
TEST(StreamEventIds, TwoProcessesStartedTogetherNeverShareAnId) {
  // Faster than one a microsecond, so that ids from the clock alone would
  // meet; few, so that the user's counter runs little ahead of the clock.
  constexpr int kIds = 3000;
  int pipes[2][2];
  pid_t children[2];
  int go[2];
  ASSERT_EQ(0, pipe(go));
  for (int c = 0; c < 2; ++c) {
    ASSERT_EQ(0, pipe(pipes[c]));
    children[c] = fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      close(go[1]);
      char start;
      if (read(go[0], &start, 1) != 0) _exit(3);  // both begin at once
      std::vector<FSEventStreamEventId> ids(kIds);
      for (auto &id : ids) id = platform::fsevents::next_event_id();
      const auto bytes = static_cast<ssize_t>(ids.size() * sizeof ids[0]);
      _exit(write(pipes[c][1], ids.data(), static_cast<size_t>(bytes)) == bytes ? 0 : 4);
    }
    close(pipes[c][1]);
  }
  close(go[0]);
  close(go[1]);
  std::set<FSEventStreamEventId> all;
  for (int c = 0; c < 2; ++c) {
    std::vector<FSEventStreamEventId> ids(kIds);
    size_t got = 0;
    auto *bytes = reinterpret_cast<char *>(ids.data());
    for (ssize_t n; got < ids.size() * sizeof ids[0] &&
                    (n = read(pipes[c][0], bytes + got, ids.size() * sizeof ids[0] - got)) > 0;)
      got += static_cast<size_t>(n);
    close(pipes[c][0]);
    int status = 0;
    waitpid(children[c], &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(ids.size() * sizeof ids[0], got);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_LT(ids.back(), kExactInADouble);
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(2u * kIds, all.size()) << "ids given twice";
}

}  // namespace
