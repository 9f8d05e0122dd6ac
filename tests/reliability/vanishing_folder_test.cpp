// Folders that are gone, or are files, when a subscription is made or soon
// after: the subscription stays attached, is notified when its folder
// changes identity, and is served again once its folder is back.
#include <gtest/gtest.h>
#include <platform/control.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "file_steps.h"
#include "temp_dir.h"
#include "wait_until.h"
#include "watch_client.h"

namespace {

// Each test starts with an existing folder, its id and a subscription that has a callback but no
// path. Calling setpath is left to the test, since its timing against the folder's removal is what
// differs between them.
class VanishingFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loaded_plugin();
    folder = tree.make_folder("watched");
    // Taken while the folder exists; the tests still pass this id to setpath after the folder has
    // been deleted.
    id = folder_id(folder);
    ASSERT_NE(id, 0);
    sub.setcallback(&log);
  }

  // Looks through the whole log, so a path left from an earlier step would answer at once;
  // settle() has to come between two steps that are both checked.
  bool notified() {
    return run_until([&] {
      for (const std::string &p : log.paths)
        if (p == folder + "/") return true;
      return false;
    });
  }
  // Waits for the notifications to stop before clearing, so that late ones from the previous step
  // are not taken for the next.
  void settle() {
    run_until_quiet([&] { return static_cast<long>(log.paths.size()); });
    log.paths.clear();
  }
  // Once the folder is back: a change inside it reaches the subscription.
  void expect_served_again() {
    settle();
    write_file(folder + "/inside", "x");
    EXPECT_TRUE(notified()) << "a change inside the returned folder was not delivered";
  }

  TempDir tree;
  std::string folder;
  short id = 0;
  ClientLog log;
  // Declared last and so destroyed first, while the log its callback writes to still exists.
  Subscription sub;
};

TEST_F(VanishingFolderTest, DeletedBeforeSetpathIsAttachedAndNotifiedWhenItReturns) {
  ASSERT_EQ(rmdir(folder.c_str()), 0);
  sub.setpath(id);
  ASSERT_NE(sub.stream(), nullptr);
  EXPECT_EQ(std::string(sub.record()->pathname), folder + "/");
  settle();
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  EXPECT_TRUE(notified()) << "the folder's return was not reported";
  expect_served_again();
}

TEST_F(VanishingFolderTest, DeletedRightAfterSetpathNotifiesAndIsServedWhenItReturns) {
  sub.setpath(id);
  ASSERT_NE(sub.stream(), nullptr);
  // There is no wait for the stream to be ready, so the removal may fall while it is still
  // starting.
  ASSERT_EQ(rmdir(folder.c_str()), 0);
  EXPECT_TRUE(notified()) << "the folder's removal was not reported";
  settle();
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  EXPECT_TRUE(notified()) << "the folder's return was not reported";
  expect_served_again();
}

TEST_F(VanishingFolderTest, ReplacedByAFileBeforeSetpathIsNotifiedWhenAFolderReturns) {
  ASSERT_EQ(rmdir(folder.c_str()), 0);
  write_file(folder, "now a file");
  sub.setpath(id);
  ASSERT_NE(sub.stream(), nullptr);
  // Clears whatever attaching to a file's path reported, so the check below sees only the folder's
  // return.
  settle();
  ASSERT_EQ(unlink(folder.c_str()), 0);
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  EXPECT_TRUE(notified()) << "the folder's return was not reported";
  expect_served_again();
}

TEST_F(VanishingFolderTest, ReplacedByAFileWhileWatchedNotifiesAndIsServedWhenItReturns) {
  sub.setpath(id);
  ASSERT_NE(sub.stream(), nullptr);
  // Here the stream is ready before the folder goes, so the replacement happens under a running
  // watch.
  ASSERT_TRUE(run_until([&] { return platform_stream_is_ready(sub.stream()->stream) != 0; }));
  settle();
  ASSERT_EQ(rmdir(folder.c_str()), 0);
  write_file(folder, "now a file");
  EXPECT_TRUE(notified()) << "the replacement was not reported";
  settle();
  ASSERT_EQ(unlink(folder.c_str()), 0);
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  EXPECT_TRUE(notified()) << "the folder's return was not reported";
  expect_served_again();
}

}  // namespace
