// -r on a tree with more folders than the host can name at once: one
// whole-tree subscription needs one path id, and the whole tree is watched.
// On the whole-file-system mark, so that the test holds no kernel watches
// that other tests running at the same time would miss.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "file_changes.h"
#include "program_run.h"
#include "temp_dir.h"

namespace {

constexpr int kBranches = 257, kLeaves = 256;  // with the top: 66050 folders
constexpr double kHangGuard = 300;             // start-up under sanitizers is slow

std::string leaf(int branch, int leaf) {
  return "b" + std::to_string(branch) + "/l" + std::to_string(leaf);
}

}  // namespace

TEST(LargeTree, MoreFoldersThanPathIdsAreAllWatched) {
  TempDir tmp;
  for (int b = 0; b < kBranches; ++b) {
    make_folder(tmp / "b" + std::to_string(b));
    for (int l = 0; l < kLeaves; ++l) make_folder(tmp / (leaf(b, l)));
  }
  ProgramRun run({"-r", "--stats", tmp.path()}, {{{"DIRSENTRY_BACKEND", "fanotify-filesystem"}}});
  ASSERT_TRUE(run.wait_until_watching(kHangGuard)) << run.err();
  EXPECT_NE(run.err().find("watching 1 tree ("), std::string::npos) << run.err();

  // Folders spread over the tree.
  std::set<std::string> expected;
  for (int b = 0; b < kBranches; b += 16) {
    for (int l : {0, kLeaves / 2, kLeaves - 1}) expected.insert(leaf(b, l));
  }
  expected.insert(leaf(kBranches - 1, kLeaves - 1));
  // Each changed once: every one must be reported.
  std::set<std::string> missing = expected;
  for (const std::string &folder : missing) write_file(tmp / folder + "/f");
  run.read_until(
      [&] {
        std::erase_if(missing, [&](const std::string &folder) {
          return run.out().find(tmp / folder + "/\n") != std::string::npos;
        });
        return missing.empty();
      },
      kHangGuard);
  EXPECT_TRUE(missing.empty()) << missing.size() << " folders unreported, first "
                               << *missing.begin();
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait_exit(kHangGuard), 0) << run.err();
  EXPECT_NE(run.err().find("stats: subscriptions=1 platform_streams=1 "), std::string::npos)
      << run.err().substr(run.err().size() > 400 ? run.err().size() - 400 : 0);
}
