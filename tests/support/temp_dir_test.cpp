// A fresh folder goes with everything in it, however deep, and never
// reaches through a link into what lies outside it.
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>

#include "file_steps.h"

namespace {

bool exists(const std::string &path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

TEST(TempDir, GoesWithATreeDeeperThanThePathLimit) {
  std::string top;
  {
    TempDir dir;
    top = dir.path();
    dir.make_file("a/b/file");
    const std::string deep = make_deep_chain(top, std::string(250, 'd'), 20);
    ASSERT_GT(deep.size(), static_cast<std::size_t>(PATH_MAX));
    make_folder_at_any_depth(deep + "/last");
  }
  EXPECT_FALSE(exists(top)) << top;
}

TEST(TempDir, RemovesLinksButNotWhatTheyPointTo) {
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

}  // namespace
