// A fresh folder goes with everything in it, however deep, and never
// reaches through a link into what lies outside it.
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>

#include "file_steps.h"

namespace {

bool exists(const std::string &path) {
  // lstat does not follow links, so a dangling link left behind still counts as existing.
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

TEST(TempDir, GoesWithATreeDeeperThanThePathLimit) {
  std::string top;
  {
    TempDir dir;
    top = dir.path();
    dir.make_file("a/b/file");
    // Twenty names of 250 bytes, each with its slash, add 20 * 251 = 5020 bytes to top, past the
    // 4096 of PATH_MAX on Linux.
    const std::string deep = make_deep_chain(top, std::string(250, 'd'), 20);
    ASSERT_GT(deep.size(), static_cast<std::size_t>(PATH_MAX));
    make_folder_at_any_depth(deep + "/last");
  }
  EXPECT_FALSE(exists(top)) << top;
}

TEST(TempDir, RemovesLinksButNotWhatTheyPointTo) {
  // Declared before dir and outside its scope, so this folder still stands when kept is checked.
  TempDir outside;
  const std::string kept = outside.make_file("folder/kept");
  std::string top;
  {
    TempDir dir;
    top = dir.path();
    dir.make_symlink("to-folder", outside.path() + "/folder");
    dir.make_symlink("to-file", kept);
  }
  EXPECT_FALSE(exists(top)) << top;
  EXPECT_TRUE(exists(kept));
}

// As an unprivileged owner, for whom a locked folder is really locked.
TEST(TempDir, GoesWithFoldersTheTestLocked) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only the child gives up root, so the parent's later tests keep their rights.
    if (getuid() == 0 && setresuid(65534, 65534, 65534) != 0) _exit(2);
    std::string top;
    {
      TempDir dir;
      top = dir.path();
      dir.make_file("unreadable/file");
      dir.make_file("unwritable/inner/file");
      // Outer folder first: 0500 still lets its owner search it, so inner can be reached
      // afterwards.
      if (chmod((dir / "unreadable").c_str(), 0) != 0 ||
          chmod((dir / "unwritable").c_str(), 0500) != 0 ||
          chmod((dir / "unwritable/inner").c_str(), 0) != 0)
        _exit(3);
    }
    // The inner scope has already run the destructor, which _exit would skip.
    _exit(exists(top) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: left behind, 2: no unprivileged user, 3: no chmod";
}

}  // namespace
