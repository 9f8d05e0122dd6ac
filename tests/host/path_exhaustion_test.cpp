// Running out of path ids, in a child process so that the other tests keep
// theirs. A folder of symbolic links to itself gives as many distinct folder
// paths as needed: links are kept as written, so each path is a new folder.
#include <gtest/gtest.h>
#include <host/runtime.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "temp_dir.h"

namespace {

constexpr int kLinks = 190;  // 190 * 190 paths of two links: more than the ids

[[noreturn]] void fail(const std::string &why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::_Exit(1);
}

void use_up_every_id() {
  TempDir dir;
  for (int i = 0; i < kLinks; ++i) dir.make_symlink(std::to_string(i), ".");
  short first = 0;
  short previous = 0;
  std::string first_path;
  for (int i = 0; i < kLinks; ++i) {
    for (int j = 0; j < kLinks; ++j) {
      const std::string path = dir.path() + "/" + std::to_string(i) + "/" + std::to_string(j);
      short id = 0;
      char name[HOST_FILENAME_MAX];
      const host_err result = path_frompathname(path.c_str(), &id, name);
      if (result == HOST_ERR_EXHAUSTED) {
        if (previous != 32767) fail("ran out at " + std::to_string(previous));
        host_stats stats{};
        host_get_stats(&stats);
        if (stats.path_ids != 32767) fail("stats count " + std::to_string(stats.path_ids));
        id = 5;
        if (path_frompathname((path + "/0").c_str(), &id, name) != HOST_ERR_EXHAUSTED || id != 5) {
          fail("a second new folder must also be refused, its id untouched");
        }
        short again = 0;
        if (path_frompathname(first_path.c_str(), &again, name) != 0 || again != first) {
          fail("known folders keep their ids");
        }
        char full[HOST_PATH_MAX];
        if (path_topathname(32767, "", full) != 0) fail("the last id is usable");
        std::_Exit(0);
      }
      if (result != 0) fail("unexpected error " + std::to_string(result) + " for " + path);
      if (id <= previous) fail("ids must grow for new folders");
      if (!first) {
        first = id;
        first_path = path;
      }
      previous = id;
    }
  }
  fail("never ran out");
}

TEST(PathIdsDeathTest, RunningOutIsReportedAndKnownFoldersStay) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(use_up_every_id(), testing::ExitedWithCode(0), "");
}

}  // namespace
