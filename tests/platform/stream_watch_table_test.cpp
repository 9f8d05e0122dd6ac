// The watch-descriptor table: exact lookups in both of its forms, and a size
// that follows the live watches, not every descriptor ever handed out.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "fsevents/linux/watch_table.h"

namespace platform::fsevents {
namespace {

FolderNode *fake(int i) { return reinterpret_cast<FolderNode *>(std::uintptr_t{16} * (i + 1)); }

// Checks the table against a plain map for every descriptor up to `top`.
void expect_same(const WatchTable &t, const std::map<int, FolderNode *> &model, int top) {
  ASSERT_EQ(model.size(), t.size());
  for (int wd = -2; wd <= top; ++wd) {
    auto it = model.find(wd);
    ASSERT_EQ(it == model.end() ? nullptr : it->second, t.find(wd)) << wd;
  }
}

TEST(WatchTable, ACrawlsDenseDescriptorsStayInAVectorOfTheirSpan) {
  WatchTable t;
  std::map<int, FolderNode *> model;
  for (int wd = 1; wd <= 100'000; ++wd) {
    ASSERT_TRUE(t.insert(wd, fake(wd)));
    model[wd] = fake(wd);
  }
  EXPECT_FALSE(t.hashed());
  EXPECT_LE(t.slots(), 160'000u);
  expect_same(t, model, 100'010);
  // The same descriptor for another folder (a folder seen twice) is refused.
  EXPECT_FALSE(t.insert(5, fake(7)));
  EXPECT_TRUE(t.insert(5, fake(5)));
  EXPECT_EQ(fake(5), t.find(5));
  EXPECT_FALSE(t.insert(-1, fake(1)));
}

// Folders made and removed for a long time: descriptors keep rising while a
// few thousand stay live; the table must not grow with the descriptors.
TEST(WatchTable, ChurnKeepsItsSizeToTheLiveWatches) {
  WatchTable t;
  std::map<int, FolderNode *> model;
  std::mt19937 random(7);
  int next = 1;
  for (; next <= 3000; ++next) {
    t.insert(next, fake(next));
    model[next] = fake(next);
  }
  std::vector<int> live;
  for (auto [wd, node] : model) live.push_back(wd);
  std::size_t most_slots = 0;
  for (int round = 0; round < 400'000; ++round) {
    if (random() % 2 && !live.empty()) {
      std::swap(live[random() % live.size()], live.back());
      t.erase(live.back());
      model.erase(live.back());
      live.pop_back();
    } else {
      ASSERT_TRUE(t.insert(next, fake(next)));
      model[next] = fake(next);
      live.push_back(next++);
    }
    if (round > 100'000)
      most_slots = std::max(most_slots, t.slots() / std::max<std::size_t>(1, t.size()));
  }
  EXPECT_TRUE(t.hashed());
  EXPECT_LE(most_slots, 64u);
  expect_same(t, model, next);
  // Emptied and refilled, it still finds every one.
  for (auto [wd, node] : model) t.erase(wd);
  model.clear();
  EXPECT_EQ(0u, t.size());
  for (int i = 0; i < 5000; ++i, ++next) {
    ASSERT_TRUE(t.insert(next, fake(next)));
    model[next] = fake(next);
  }
  expect_same(t, model, next);
}

TEST(WatchTable, MostWatchesGoneFromADenseTableShrinkIt) {
  WatchTable t;
  for (int wd = 0; wd < 50'000; ++wd) t.insert(wd, fake(wd));
  for (int wd = 0; wd < 50'000; ++wd)
    if (wd % 100) t.erase(wd);
  EXPECT_EQ(500u, t.size());
  EXPECT_TRUE(t.hashed());
  EXPECT_LE(t.slots(), 4096u);
  for (int wd = 0; wd < 50'000; ++wd) ASSERT_EQ(wd % 100 ? nullptr : fake(wd), t.find(wd));
}

}  // namespace
}  // namespace platform::fsevents
