// File-level streams: an item's flags are the union of what happened to its
// path over its recent history, across deliveries, unless the stream asks
// for them per delivery.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "stream_support.h"

namespace {

constexpr FSEventStreamEventFlags kCreated = kFSEventStreamEventFlagItemCreated;
constexpr FSEventStreamEventFlags kRemoved = kFSEventStreamEventFlagItemRemoved;
constexpr FSEventStreamEventFlags kRenamed = kFSEventStreamEventFlagItemRenamed;
constexpr FSEventStreamEventFlags kMeta = kFSEventStreamEventFlagItemInodeMetaMod;
constexpr FSEventStreamEventFlags kFile = kFSEventStreamEventFlagItemIsFile;

// As `touch` makes a file: created, then its times set.
void make_file(const std::string &path) {
  touch(path);
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), nullptr, 0));
}

using Expected = std::vector<std::pair<std::string, FSEventStreamEventFlags>>;

// A file made, renamed `gap` seconds later and removed `gap` after that,
// on a stream of `latency`; what the stream said of the two names.
Expected create_rename_remove(const TempDir &dir, double gap, double latency, bool per_delivery) {
  Recorder r(dir.path(), kFSEventStreamCreateFlagFileEvents, latency, nullptr,
             [&](FSEventStreamRef s) {
               if (per_delivery) {
                 EXPECT_TRUE(platform_stream_set_flags_per_delivery(s, true));
               }
             });
  EXPECT_TRUE(r.wait_ready());
  wait_for_file_clock_tick();  // a quiet start: nothing counts as changed during the crawl
  const std::string from = dir / "made", to = dir / "renamed";
  make_file(from);
  if (gap) r.run_for(gap);
  EXPECT_EQ(0, std::rename(from.c_str(), to.c_str()));
  if (gap) r.run_for(gap);
  EXPECT_EQ(0, unlink(to.c_str()));
  EXPECT_TRUE(r.wait_for(to, kRemoved));
  r.run_for(latency + 0.05);  // anything still to come
  Expected got;
  for (const Event &e : r.events())
    if (e.path == from || e.path == to) got.emplace_back(e.path, e.flags);
  return got;
}

TEST(StreamItemHistory, FlagsAccumulateAcrossDeliveries) {
  TempDir dir;
  const std::string from = dir / "made", to = dir / "renamed";
  const Expected accumulated{{from, kCreated | kMeta | kFile},
                             {from, kCreated | kMeta | kRenamed | kFile},
                             {to, kRenamed | kFile},
                             {to, kRenamed | kRemoved | kFile}};
  EXPECT_EQ(accumulated, create_rename_remove(dir, 0.25, 0.1, false));
  // What a tool printing batch by batch asks for.
  const Expected per_delivery{{from, kCreated | kMeta | kFile},
                              {from, kRenamed | kFile},
                              {to, kRenamed | kFile},
                              {to, kRemoved | kFile}};
  EXPECT_EQ(per_delivery, create_rename_remove(dir, 0.25, 0.1, true));
}

TEST(StreamItemHistory, InsideOneWindowTheSameFlags) {
  TempDir dir;
  const std::string from = dir / "made", to = dir / "renamed";
  const Expected expected{{from, kCreated | kMeta | kRenamed | kFile},
                          {to, kRenamed | kRemoved | kFile}};
  // A long window, so that a loaded machine does not split it.
  for (bool per_delivery : {false, true})
    EXPECT_EQ(expected, create_rename_remove(dir, 0, 0.5, per_delivery)) << per_delivery;
}

TEST(StreamItemHistory, PerDeliveryIsForFileEventsBeforeStart) {
  TempDir dir;
  Recorder folders(dir.path(), 0);
  Recorder files(dir.path(), kFSEventStreamCreateFlagFileEvents);
  EXPECT_FALSE(platform_stream_set_flags_per_delivery(folders.stream(), true));
  EXPECT_FALSE(platform_stream_set_flags_per_delivery(files.stream(), true)) << "started";
  EXPECT_FALSE(platform_stream_set_flags_per_delivery(nullptr, true));
}

}  // namespace
