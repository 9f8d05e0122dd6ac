// Folder names that are not UTF-8. A subscription on such a folder is
// attached to a stream that has no platform stream and receives nothing; one
// inside a watched tree joins it and receives nothing either, since the
// platform cannot name the folder; nothing else is disturbed.
#include <gtest/gtest.h>
#include <platform/control.h>

#include <string>

#include "file_steps.h"
#include "temp_dir.h"
#include "wait_until.h"
#include "watch_client.h"

namespace {

const std::string kNotUtf8 = "bad\xff\xfe\xc3";

class NonUtf8Test : public ::testing::Test {
 protected:
  void SetUp() override { loaded_plugin(); }
  TempDir tree;
};

TEST_F(NonUtf8Test, AFolderOfItsOwnGetsAStreamWithoutPlatformStreamAndNothingArrives) {
  const std::string folder = tree.make_folder(kNotUtf8);
  const long streams = platform_live_stream_count();
  const long registered = hashtab_getsize(loaded_plugin().dirsentry_registry());
  ClientLog log;
  {
    Subscription sub;
    sub.setcallback(&log);
    sub.setpath(folder_id(folder));
    EXPECT_EQ(std::string(sub.record()->pathname), folder + "/");
    ASSERT_NE(sub.stream(), nullptr);
    EXPECT_EQ(sub.stream()->stream, nullptr);
    EXPECT_EQ(platform_live_stream_count(), streams);
    write_file(folder + "/f", "x");
    run_for(1.0);
    EXPECT_TRUE(log.paths.empty());
  }
  EXPECT_EQ(hashtab_getsize(loaded_plugin().dirsentry_registry()), registered);
}

TEST_F(NonUtf8Test, InsideAWatchedTreeItJoinsAndOnlyItsOwnChangesGoUnreported) {
  const std::string bad = tree.make_folder("top/" + kNotUtf8);
  const std::string top = tree.path() + "/top";
  ClientLog top_log, bad_log;
  Subscription top_sub, bad_sub;
  top_sub.setcallback(&top_log);
  top_sub.setpath(folder_id(top));
  bad_sub.setcallback(&bad_log);
  bad_sub.setpath(folder_id(bad));
  ASSERT_NE(top_sub.stream(), nullptr);
  EXPECT_EQ(bad_sub.stream(), top_sub.stream());
  ASSERT_TRUE(run_until([&] { return platform_stream_is_ready(top_sub.stream()->stream) != 0; }));
  run_until_quiet([&] { return static_cast<long>(top_log.paths.size()); });
  top_log.paths.clear();

  write_file(bad + "/f", "x");
  write_file(top + "/g", "y");
  ASSERT_TRUE(run_until([&] { return !top_log.paths.empty(); }));
  run_for(0.5);
  EXPECT_EQ(top_log.paths.front(), top + "/");
  EXPECT_TRUE(bad_log.paths.empty());
}

}  // namespace
