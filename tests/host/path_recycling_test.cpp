// Path ids given back and given out again. Each test holds every id the
// host has left, so that the next new folder shows which id, if any, is free;
// it gives them all back at the end. A folder of symbolic links to itself
// gives as many distinct folder paths as needed: links are kept as written,
// so each path is a new folder.
#include <gtest/gtest.h>
#include <host/runtime.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace {

constexpr int kLinks = 260;   // 260 * 260 paths of two links: more than the ids
constexpr long kIds = 65535;  // every 16-bit value but 0

class PathIdRecycling : public testing::Test {
 protected:
  PathIdRecycling() {
    for (int i = 0; i < kLinks; ++i) dir_.make_symlink(std::to_string(i), ".");
  }

  ~PathIdRecycling() override {
    for (short id : held_) path_release(id);
  }

  // A folder path that no other one of this test spells the same way.
  std::string fresh_folder() {
    const int n = next_folder_++;
    return dir_.path() + "/" + std::to_string(n / kLinks) + "/" + std::to_string(n % kLinks);
  }

  // The id of a folder, one hold counted; given back at the end of the test.
  host_err hold(const std::string &folder, short *id) {
    char name[HOST_FILENAME_MAX] = "unchanged";
    const host_err result = path_frompathname(folder.c_str(), id, name);
    if (result == HOST_ERR_NONE) {
      EXPECT_STREQ(name, "");
      held_.push_back(*id);
    }
    return result;
  }

  // Gives back one of the test's holds on `id`.
  void release(short id) {
    ASSERT_EQ(path_release(id), HOST_ERR_NONE) << id;
    held_.erase(std::find(held_.begin(), held_.end(), id));
  }

  // Holds new folders until the host has no id left; their ids, in order.
  std::vector<short> hold_every_free_id() {
    std::vector<short> ids;
    for (;;) {
      short id = 0;
      const host_err result = hold(fresh_folder(), &id);
      if (result == HOST_ERR_EXHAUSTED) return ids;
      if (result != HOST_ERR_NONE) {
        ADD_FAILURE() << "error " << result;
        return ids;
      }
      ids.push_back(id);
    }
  }

  // The id a new folder gets, or 0 when none is free.
  short id_of_new_folder(std::string *folder = nullptr) {
    const std::string path = fresh_folder();
    if (folder) *folder = path;
    short id = 0;
    const host_err result = hold(path, &id);
    EXPECT_TRUE(result == HOST_ERR_NONE || result == HOST_ERR_EXHAUSTED) << result;
    return result == HOST_ERR_NONE ? id : 0;
  }

  static std::string name_of(short id) {
    char out[HOST_PATH_MAX] = "";
    EXPECT_EQ(path_topathname(id, "", out), HOST_ERR_NONE) << id;
    return out;
  }

  TempDir dir_;
  std::vector<short> held_;
  int next_folder_ = 0;
};

TEST_F(PathIdRecycling, RunningOutIsReportedWhileEveryIdIsHeld) {
  short known = 0;
  ASSERT_EQ(hold(dir_.path(), &known), HOST_ERR_NONE);
  const std::vector<short> ids = hold_every_free_id();
  ASSERT_FALSE(ids.empty());
  const std::set<short> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), ids.size());
  EXPECT_FALSE(distinct.contains(0));
  host_stats stats{};
  host_get_stats(&stats);
  EXPECT_EQ(stats.path_ids, kIds) << "every value but 0 names a folder";

  short untouched = 5;
  char name[HOST_FILENAME_MAX];
  EXPECT_EQ(path_frompathname(fresh_folder().c_str(), &untouched, name), HOST_ERR_EXHAUSTED);
  EXPECT_EQ(path_getpath(known, "0", &untouched), HOST_ERR_EXHAUSTED) << dir_.path() + "/0";
  EXPECT_EQ(untouched, 5);
  short again = 0;
  ASSERT_EQ(hold(dir_.path(), &again), HOST_ERR_NONE) << "a known folder keeps its id";
  EXPECT_EQ(again, known);
}

TEST_F(PathIdRecycling, ReleasedIdsGoToNewFoldersOldestFirst) {
  short outer = 0;
  ASSERT_EQ(hold(dir_.path(), &outer), HOST_ERR_NONE);
  const std::vector<short> ids = hold_every_free_id();
  ASSERT_GE(ids.size(), 3u);
  const short first = ids[ids.size() / 2], second = ids.front(), third = ids.back();
  const std::string first_old_name = name_of(first);
  release(first);
  release(second);
  release(third);
  EXPECT_EQ(name_of(first), first_old_name) << "a released id names its folder until reused";

  std::string folder;
  ASSERT_EQ(id_of_new_folder(&folder), first) << "least recently released first";
  EXPECT_EQ(name_of(first), "Root:" + folder);
  EXPECT_TRUE(path_inpath(first, outer));
  EXPECT_TRUE(path_inpath(first, first));
  short inner = 0;
  ASSERT_EQ(path_getpath(first, "0", &inner), HOST_ERR_NONE) << "the id stands for its new folder";
  held_.push_back(inner);
  EXPECT_EQ(inner, second);
  EXPECT_EQ(name_of(inner), "Root:" + folder + "/0");
  EXPECT_TRUE(path_inpath(inner, first));
  EXPECT_FALSE(path_inpath(first, inner));

  // The folder that had `first` lost it: asked for again, it gets the last free id.
  short renamed = 0;
  ASSERT_EQ(hold(first_old_name, &renamed), HOST_ERR_NONE);
  EXPECT_EQ(renamed, third);
  EXPECT_EQ(id_of_new_folder(), 0);
}

TEST_F(PathIdRecycling, HeldIdsAreNotGivenToOtherFolders) {
  short twice = 0, again = 0;
  const std::string folder = fresh_folder();
  ASSERT_EQ(hold(folder, &twice), HOST_ERR_NONE);
  ASSERT_EQ(hold(folder, &again), HOST_ERR_NONE);
  ASSERT_EQ(again, twice);
  hold_every_free_id();

  release(twice);
  EXPECT_EQ(id_of_new_folder(), 0) << "one hold is left";
  EXPECT_EQ(name_of(twice), "Root:" + folder);
  release(twice);
  EXPECT_EQ(id_of_new_folder(), twice) << "no hold is left";
}

TEST_F(PathIdRecycling, AReleasedIdAskedForAgainIsHeldAgain) {
  const std::string folder = fresh_folder();
  short id = 0, back = 0;
  ASSERT_EQ(hold(folder, &id), HOST_ERR_NONE);
  hold_every_free_id();
  release(id);
  ASSERT_EQ(hold(folder, &back), HOST_ERR_NONE);
  EXPECT_EQ(back, id) << "the same folder, the same id";
  EXPECT_EQ(id_of_new_folder(), 0) << "held again, so not free";
}

TEST_F(PathIdRecycling, ReleasingWhatIsNotHeldIsRefused) {
  short id = 0;
  ASSERT_EQ(hold(fresh_folder(), &id), HOST_ERR_NONE);
  release(id);
  EXPECT_EQ(path_release(id), HOST_ERR_INVALID) << "released twice";
  EXPECT_EQ(path_release(0), HOST_ERR_NOT_FOUND);
  short other = 0;
  ASSERT_EQ(hold(fresh_folder(), &other), HOST_ERR_NONE);
  EXPECT_NE(other, id) << "ids never used come before released ones";
}

TEST_F(PathIdRecycling, ThreadsHoldingAndReleasingKeepEveryIdRight) {
  constexpr int kThreads = 8, kRounds = 3000, kFolders = 50;
  std::vector<std::string> folders;
  for (int i = 0; i < kFolders; ++i) folders.push_back(fresh_folder());
  hold_every_free_id();
  // Ids for the threads to share: fewer than folders, so they are recycled.
  for (int i = 0; i < kFolders / 2; ++i) release(held_.back());

  std::vector<int> wrong(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kRounds; ++k) {
        const std::string &folder = folders[(k * 7 + t * 13) % kFolders];
        short id = 0;
        char name[HOST_FILENAME_MAX];
        if (path_frompathname(folder.c_str(), &id, name) != HOST_ERR_NONE) continue;
        char full[HOST_PATH_MAX] = "";
        if (path_topathname(id, "", full) != HOST_ERR_NONE || "Root:" + folder != full) ++wrong[t];
        if (path_release(id) != HOST_ERR_NONE) ++wrong[t];
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  std::set<short> free_now;
  for (short id; (id = id_of_new_folder()) != 0;) free_now.insert(id);
  EXPECT_EQ(free_now.size(), static_cast<size_t>(kFolders / 2)) << "every id came back";
}

}  // namespace
