// A history read in chunks, as a request reads it: every change of the
// folders asked for once, in id order, whichever way the reader walks, while
// the journal is written to and pruned between the chunks.
#include "journal_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "journal_store.h"
#include "temp_dir.h"

namespace {

using service::AppendResult;
using service::Change;
using service::HistoryCursor;
using service::JournalReader;
using service::JournalStore;
using service::StoredChange;

bool below(const std::string &folder, const std::vector<std::string> &roots) {
  if (roots.empty()) return true;
  for (const std::string &root : roots)
    if (folder == root || folder.rfind(root + "/", 0) == 0) return true;
  return false;
}

// Ids of `all` in the roots' folders, after `after` and through `through`.
std::vector<std::uint64_t> expected(const std::vector<StoredChange> &all,
                                    const std::vector<std::string> &roots, std::uint64_t after,
                                    std::uint64_t through) {
  std::vector<std::uint64_t> ids;
  for (const StoredChange &c : all)
    if (c.id > after && c.id <= through && below(c.folder, roots)) ids.push_back(c.id);
  return ids;
}

std::vector<StoredChange> everything(JournalReader &reader) {
  HistoryCursor cursor;
  service::JournalState state;
  std::vector<StoredChange> all;
  EXPECT_TRUE(reader.chunk(cursor, 1 << 20, state, all));
  return all;
}

// Folders taken in turn and in runs, so that a chunk ends within a run, and
// folders whose paths only begin like a root's.
std::vector<Change> mixed(const std::vector<std::string> &folders, int round) {
  std::vector<Change> batch;
  for (int i = 0; i < 3; ++i)
    for (const std::string &f : folders) batch.push_back({f, "turn-" + std::to_string(round), 256});
  for (const std::string &f : folders)
    for (int i = 0; i < 9; ++i) batch.push_back({f, "run-" + std::to_string(i), 256});
  return batch;
}

TEST(JournalReader, ChunksGiveEveryChangeOfTheFoldersOnceInIdOrder) {
  std::vector<std::string> many;
  for (int i = 0; i < 2100; ++i) many.push_back("/m/" + std::to_string(i));
  const struct {
    const char *what;
    std::vector<std::string> roots;
  } cases[] = {
      {"every folder", {}},
      {"one tree, folder by folder", {"/r"}},
      {"two trees and a root with a slash", {"/r/a", "/s/"}},
      {"a folder with no changes", {"/nothing"}},
      {"more folders than go folder by folder", {"/m"}},
  };
  const std::vector<std::string> folders = {"/r", "/r/a", "/r/b/c", "/r-x", "/rr", "/s", "/s0"};
  for (const auto &test : cases) {
    std::vector<std::string> roots;
    for (std::string root : test.roots) {
      while (root.size() > 1 && root.back() == '/') root.pop_back();
      roots.push_back(root);
    }
    for (const std::size_t rows_per_chunk : {std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
      SCOPED_TRACE(std::string(test.what) + ", chunks of " + std::to_string(rows_per_chunk));
      TempDir tmp;
      std::string error;
      auto store = JournalStore::open(tmp.path(), service::kDefaultJournalBytes, error);
      ASSERT_TRUE(store) << error;
      ASSERT_EQ(store->append(mixed(folders, 0)), AppendResult::recorded);
      std::vector<Change> spread;
      for (const std::string &f : many) spread.push_back({f, "one", 256});
      ASSERT_EQ(store->append(spread), AppendResult::recorded);
      ASSERT_EQ(store->append(mixed(folders, 1)), AppendResult::recorded);
      auto reader = JournalReader::open(tmp.path(), error);
      ASSERT_TRUE(reader) << error;
      const std::vector<StoredChange> before = everything(*reader);
      const std::uint64_t end = before.back().id;

      HistoryCursor cursor({0, UINT64_MAX, test.roots});
      service::JournalState state;
      std::vector<StoredChange> chunk;
      std::vector<std::uint64_t> got;
      ASSERT_TRUE(reader->chunk(cursor, rows_per_chunk, state, chunk));
      for (const StoredChange &c : chunk) got.push_back(c.id);
      std::vector<std::uint64_t> want = expected(before, roots, 0, end);
      if (chunk.size() == rows_per_chunk) {
        // The history ends where it stood at its first chunk, whatever is
        // recorded since; what is pruned before it is read is gone.
        EXPECT_EQ(state.latest_id, end);
        cursor.range.through = state.latest_id;
        ASSERT_EQ(store->append(mixed(folders, 2)), AppendResult::recorded);
        const std::uint64_t purged = got.back() + (end - got.back()) / 3;
        ASSERT_EQ(store->purge_through(purged), AppendResult::recorded);
        do {
          ASSERT_TRUE(reader->chunk(cursor, rows_per_chunk, state, chunk));
          ASSERT_LE(chunk.size(), rows_per_chunk);
          for (const StoredChange &c : chunk) got.push_back(c.id);
        } while (chunk.size() == rows_per_chunk);
        const std::vector<std::uint64_t> rest = expected(before, roots, purged, end);
        want.resize(rows_per_chunk);
        want.insert(want.end(), rest.begin(), rest.end());
      }
      EXPECT_EQ(got, want);
      EXPECT_EQ(reader->count({0, end, test.roots}),
                expected(everything(*reader), roots, 0, end).size());
    }
  }
}

}  // namespace
