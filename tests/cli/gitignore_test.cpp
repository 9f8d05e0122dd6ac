// --gitignore as an unprivileged user: the repository's rules whatever HOME
// is and whoever owns the repository, and no output at all when they cannot
// be read (a .gitignore, the exclude file, or the repository itself).
#include <git2.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "file_changes.h"
#include "program_run.h"
#include "temp_dir.h"

namespace {

// A tree that another user (root, running the tests) owns, readable by all,
// holding a repository whose .gitignore and exclude file each leave one file out.
struct ForeignRepository {
  ForeignRepository() : tree(tmp / "tree") {
    chmod(tmp.path().c_str(), 0755);
    git_libgit2_init();
    git_repository *repo = nullptr;
    EXPECT_EQ(git_repository_init(&repo, tree.c_str(), 0), 0);
    git_repository_free(repo);
    std::ofstream(tree + "/.gitignore") << "ignored.txt\n";
    std::ofstream(tree + "/.git/info/exclude") << "excluded.txt\n";
  }
  TempDir tmp;
  std::string tree;
};

RunSettings as_nobody_with_home(const std::string &home) {
  RunSettings settings;
  settings.as_nobody = true;
  settings.env = {{"HOME", home}};
  return settings;
}

}  // namespace

TEST(GitIgnoreAsAnotherUser, RulesHoldWithAnUnreadableHomeAndAForeignOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  ForeignRepository repo;
  const std::string home = repo.tmp.make_folder("home");
  ASSERT_EQ(chmod(home.c_str(), 0700), 0);  // root's: nobody cannot read it
  ProgramRun run({"-f", "--gitignore", repo.tree}, as_nobody_with_home(home));
  ASSERT_TRUE(run.wait_until_watching()) << run.err();
  for (const char *name : {"ignored.txt", "excluded.txt", "marker.txt"})
    write_file(repo.tree + "/" + name);
  EXPECT_TRUE(run.wait_for_out(repo.tree + "/marker.txt")) << run.out() << run.err();
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait_exit(), 0) << run.err();
  EXPECT_EQ(run.out().find("ignored.txt"), std::string::npos) << run.out();
  EXPECT_EQ(run.out().find("excluded.txt"), std::string::npos) << run.out();
  EXPECT_EQ(run.err().find("warning"), std::string::npos) << run.err();
}

TEST(GitIgnoreAsAnotherUser, RulesThatCannotBeReadStopTheWatch) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  ForeignRepository repo;
  // The repository is there, and nobody may not look inside it.
  ASSERT_EQ(chmod((repo.tree + "/.git").c_str(), 0700), 0);
  std::string out, err;
  EXPECT_EQ(run_to_end({"-f", "--gitignore", repo.tree}, out, err, as_nobody_with_home("/")), 10)
      << err;
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("--gitignore: '" + repo.tree), std::string::npos) << err;
}

TEST(GitIgnoreAsAnotherUser, AnUnreadableIgnoreFileStopsTheWatchAtItsFirstChange) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  ForeignRepository repo;
  const std::string sub = repo.tmp.make_folder("tree/sub");
  std::ofstream(sub + "/.gitignore") << "x.txt\n";
  ASSERT_EQ(chmod((sub + "/.gitignore").c_str(), 0), 0);
  ProgramRun run({"-r", "-f", "--gitignore", repo.tree}, as_nobody_with_home("/"));
  ASSERT_TRUE(run.wait_until_watching()) << run.err();
  write_file(sub + "/x.txt");
  EXPECT_EQ(run.wait_exit(), 10) << run.err();
  EXPECT_EQ(run.out().find("x.txt"), std::string::npos) << run.out();
  EXPECT_NE(run.err().find("cannot read '" + sub + "/.gitignore'"), std::string::npos) << run.err();
}

TEST(GitIgnoreAsAnotherUser, AnUnreadableExcludeFileStopsTheWatchBeforeItStarts) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  ForeignRepository repo;
  // The repository can be read, its exclude file cannot.
  const std::string exclude = repo.tree + "/.git/info/exclude";
  ASSERT_EQ(chmod(exclude.c_str(), 0600), 0);
  std::string out, err;
  EXPECT_EQ(run_to_end({"-f", "--gitignore", repo.tree}, out, err, as_nobody_with_home("/")), 10)
      << err;
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("cannot read '" + exclude + "'"), std::string::npos) << err;
}
