// -r: whole trees, folders that come and go, one platform stream per tree.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "program_run.h"
#include "temp_folder.h"
#include "watch_support.h"

namespace {

std::string stats_of(const ProgramRun &run) {
  size_t at = run.err().find("stats: ");
  if (at == std::string::npos) return "<no stats>";
  return run.err().substr(at, run.err().find('\n', at) - at);
}

}  // namespace

TEST(Recursive, WatchesEveryFolderOfTheTreeThroughOneStream) {
  TempFolder tmp;
  for (const char *f : {"a", "a/b", "a/b/c", "d"}) make_folder(tmp.at(f));
  ASSERT_EQ(symlink("a", tmp.at("link").c_str()), 0);  // not followed
  ProgramRun run({"-r", "--stats", tmp.path()});
  ASSERT_TRUE(probe_until_reported(run, tmp.path(), tmp.path() + "/\n")) << run.err();
  EXPECT_NE(run.err().find("watching 5 folders ("), std::string::npos) << run.err();
  EXPECT_EQ(1u, reports_of_one_change(run, tmp.at("a/b/c/f"), tmp.path() + "/a/b/c/\n"))
      << run.out();
  EXPECT_EQ(1u, reports_of_one_change(run, tmp.at("d/f"), tmp.path() + "/d/\n")) << run.out();
  EXPECT_EQ(run.out().find("/link/"), std::string::npos);
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait_exit(), 0);
  EXPECT_EQ(stats_of(run).rfind("stats: subscriptions=5 platform_streams=1 ", 0), 0u)
      << stats_of(run);
}

TEST(Recursive, FollowsAFolderMadeLaterAndLetsItGoWhenRemoved) {
  TempFolder tmp;
  ProgramRun run({"-r", "--stats", tmp.path()});
  ASSERT_TRUE(probe_until_reported(run, tmp.path(), tmp.path() + "/\n")) << run.err();

  // A folder just made may be reported for being new as well as for its change.
  make_folder(tmp.at("later"));
  make_folder(tmp.at("later/deep"));
  EXPECT_LE(1u, reports_of_one_change(run, tmp.at("later/deep/f"), tmp.path() + "/later/deep/\n"))
      << run.out();
  EXPECT_EQ(1u, reports_of_one_change(run, tmp.at("later/f"), tmp.path() + "/later/\n"))
      << run.out();

  ASSERT_EQ(unlink(tmp.at("later/deep/f").c_str()), 0);
  ASSERT_EQ(rmdir(tmp.at("later/deep").c_str()), 0);
  ASSERT_EQ(unlink(tmp.at("later/f").c_str()), 0);
  ASSERT_EQ(rmdir(tmp.at("later").c_str()), 0);
  // Made again under the same name, it is followed again.
  make_folder(tmp.at("later"));
  EXPECT_LE(1u, reports_of_one_change(run, tmp.at("later/again"), tmp.path() + "/later/\n"))
      << run.out();
  ASSERT_EQ(unlink(tmp.at("later/again").c_str()), 0);
  ASSERT_EQ(rmdir(tmp.at("later").c_str()), 0);
  EXPECT_EQ(1u, reports_of_one_change(run, tmp.at("top"), tmp.path() + "/\n")) << run.out();

  run.signal(SIGTERM);
  EXPECT_EQ(run.wait_exit(), 0);
  EXPECT_EQ(stats_of(run).rfind("stats: subscriptions=1 platform_streams=1 ", 0), 0u)
      << stats_of(run);
}

TEST(Recursive, FollowsNewFoldersOfATreeTypedThroughALink) {
  TempFolder tmp;
  make_folder(tmp.at("Data"));
  ASSERT_EQ(symlink("Data", tmp.at("data").c_str()), 0);
  ProgramRun run({"-r", tmp.at("data")});
  ASSERT_TRUE(probe_until_reported(run, tmp.at("Data"), tmp.path() + "/data/\n")) << run.err();
  make_folder(tmp.at("Data/New"));
  EXPECT_LE(1u, reports_of_one_change(run, tmp.at("Data/New/f"), tmp.path() + "/data/New/\n"))
      << run.out();
  EXPECT_EQ(run.out().find("/Data/"), std::string::npos) << run.out();
}

TEST(Recursive, ASubfolderThatCannotBeReadIsReportedAndLeftOut) {
  TempFolder tmp;
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  make_folder(tmp.at("open"));
  make_folder(tmp.at("locked"));
  make_folder(tmp.at("locked/inside"));
  ASSERT_EQ(chmod(tmp.at("locked").c_str(), 0), 0);
  ProgramRun run({"-r", tmp.path()}, RunSettings{{}, true});
  ASSERT_TRUE(probe_until_reported(run, tmp.path(), tmp.path() + "/\n")) << run.err();
  EXPECT_NE(run.err().find("warning: cannot read '" + tmp.path() + "/locked/'"), std::string::npos)
      << run.err();
  EXPECT_EQ(1u, reports_of_one_change(run, tmp.at("open/f"), tmp.path() + "/open/\n")) << run.out();
}

TEST(Recursive, AFolderWhoseNameIsNotUtf8IsReportedAndLeftOut) {
  TempFolder tmp;
  make_folder(tmp.at("raw\xff"));
  make_folder(tmp.at("raw\xff/below"));
  ProgramRun run({"-r", "--stats", tmp.path()});
  ASSERT_TRUE(run.wait_until_watching()) << run.err();
  EXPECT_NE(
      run.err().find("warning: cannot watch '" + tmp.path() + "/raw\\xff': its path is not UTF-8"),
      std::string::npos)
      << run.err();
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait_exit(), 0);
  EXPECT_EQ(stats_of(run).rfind("stats: subscriptions=1 ", 0), 0u) << stats_of(run);
}

TEST(Recursive, ATreeRemovedAndMadeAgainIsWatchedAgain) {
  TempFolder tmp;
  std::string root = tmp.at("root");
  make_folder(root);
  make_folder(root + "/gone");
  ProgramRun run({"-r", "--stats", root});
  ASSERT_TRUE(probe_until_reported(run, root, root + "/\n")) << run.err();
  ASSERT_EQ(rmdir((root + "/gone").c_str()), 0);
  ASSERT_EQ(rmdir(root.c_str()), 0);
  make_folder(root);
  make_folder(root + "/back");
  EXPECT_LE(1u, reports_of_one_change(run, root + "/back/f", root + "/back/\n")) << run.out();
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait_exit(), 0);
  EXPECT_EQ(stats_of(run).rfind("stats: subscriptions=2 ", 0), 0u) << stats_of(run);
}
