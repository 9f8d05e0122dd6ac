// The journal's store on real databases in fresh folders: ids, restarts,
// bounds, damage and a full disk.
#include "journal_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "event_ids.h"
#include "journal_reader.h"
#include "temp_dir.h"

namespace {

using service::AppendResult;
using service::Change;
using service::JournalReader;
using service::JournalStore;

// A copy of what a test compares, kept apart from the chunk vector that each read refills.
struct Row {
  std::uint64_t id;
  std::string folder, name;
  std::uint32_t flags;
};

// Reads everything after `since` through a reader of its own, as a client of the store would, and
// checks the reader's advance count against the rows it got. A journal that cannot be opened fails
// the test and gives no rows, so a caller expecting an empty history does not pass by accident.
std::vector<Row> read_all(const std::string &dir, std::uint64_t since,
                          service::JournalState *state = nullptr) {
  std::string error;
  auto reader = JournalReader::open(dir, error);
  EXPECT_TRUE(reader) << error;
  std::vector<Row> rows;
  service::JournalState s;
  if (!reader) return rows;
  service::HistoryCursor cursor;
  cursor.range.after = since;
  // Counted before the first chunk, because chunk() takes the cursor and moves it along.
  const auto told = reader->count(cursor.range);
  // Small chunks, so that a history here spans several.
  std::vector<service::StoredChange> chunk;
  // A chunk shorter than 7 ends the history: 10 rows come as 7 and 3, and 14 as 7, 7 and an empty
  // one.
  do {
    EXPECT_TRUE(reader->chunk(cursor, 7, s, chunk));
    for (const service::StoredChange &c : chunk) rows.push_back({c.id, c.folder, c.name, c.flags});
  } while (chunk.size() == 7);
  EXPECT_EQ(told, rows.size());
  if (state) *state = s;
  return rows;
}

// Changes told apart by the number in the name, in batch order. The x's pad each row, so that a
// few thousand fill a bounded store, and they also end the number: "file-19" and "file-199" differ
// at once.
std::vector<Change> numbered(int count, const std::string &folder) {
  std::vector<Change> batch;
  for (int i = 0; i < count; ++i)
    batch.push_back({folder, "file-" + std::to_string(i) + std::string(40, 'x'), 0x10100});
  return batch;
}

// The first store lives in an inner block, so it is closed before the rows are read and before a
// second one opens the same folder.
TEST(JournalStore, KeepsChangesAndRaisesIdsAcrossReopening) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/journal";
  std::string error;
  service::JournalState first;
  {
    auto store = JournalStore::open(dir, service::kDefaultJournalBytes, error);
    ASSERT_TRUE(store) << error;
    // Names are bytes: not UTF-8, empty (the folder itself), long.
    std::vector<Change> batch = {
        {"/a", "x", 0x100}, {"/a/\xff\xfe", "", 0x400}, {"/b", std::string(255, 'n'), 0x1000}};
    ASSERT_EQ(store->append(batch), AppendResult::recorded);
    // Kept beyond the store's life, to be held against the reopened one.
    first = store->state();
  }
  auto rows = read_all(dir, 0);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].folder, "/a/\xff\xfe");
  EXPECT_EQ(rows[1].name, "");
  EXPECT_EQ(rows[2].name, std::string(255, 'n'));
  EXPECT_EQ(rows[2].flags, 0x1000u);
  EXPECT_LT(rows[0].id, rows[1].id);
  EXPECT_LT(rows[1].id, rows[2].id);
  // The latest id is that of the last change in the batch, not one reserved beyond it.
  EXPECT_EQ(rows[2].id, first.latest_id);

  auto store = JournalStore::open(dir, service::kDefaultJournalBytes, error);
  ASSERT_TRUE(store) << error;
  EXPECT_EQ(store->state().uuid, first.uuid);
  EXPECT_EQ(store->state().latest_id, first.latest_id);
  // Appending after the reopening shows that the ids go on from the stored latest one.
  ASSERT_EQ(store->append({{"/c", "y", 0}}), AppendResult::recorded);
  EXPECT_GT(store->state().latest_id, first.latest_id);
  // Only what follows the since-id comes back.
  rows = read_all(dir, rows[1].id);
  // The since-id itself is left out: rows[1] is gone, and "/b" from the first store and "/c" from
  // the second remain.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].folder, "/b");
  EXPECT_EQ(rows[1].folder, "/c");
}

TEST(JournalStore, IdsStayAboveTheLastOneWhenTheClockIsBehind) {
  // Ids are the clock's microseconds.
  const std::uint64_t ahead =
      static_cast<std::uint64_t>(service::realtime_ns() / 1000) + 3'600'000'000;
  // `ahead` is an hour past the clock, 3,600 seconds of 1,000,000 microseconds. The clock would
  // give a smaller id, so the next one is the last plus 1 and the order holds.
  EXPECT_EQ(service::next_event_id(ahead), ahead + 1);
  // With no earlier id to stay above, the clock decides. A second of slack allows for the clock
  // being read twice.
  EXPECT_GE(service::next_event_id(0),
            static_cast<std::uint64_t>(service::realtime_ns() / 1000 - 1'000'000));
  EXPECT_LT(service::next_event_id(0), service::kMaxEventId);
}

TEST(JournalStore, GapsAndPurgesMoveTheStartOfWholeHistory) {
  TempDir tmp;
  std::string error;
  auto store = JournalStore::open(tmp.path(), service::kDefaultJournalBytes, error);
  ASSERT_TRUE(store) << error;
  const auto created = store->state();
  // A new journal can vouch only for what follows its creation, so whole history starts at its
  // first latest id.
  EXPECT_EQ(created.complete_since, created.latest_id);
  ASSERT_EQ(store->append(numbered(5, "/f")), AppendResult::recorded);
  const std::uint64_t before_gap = store->state().latest_id;
  // A gap takes an id of its own, above the five changes before it. That id becomes both the
  // latest one and the start of whole history.
  ASSERT_EQ(store->mark_gap(), AppendResult::recorded);
  EXPECT_GT(store->state().complete_since, before_gap);
  EXPECT_EQ(store->state().latest_id, store->state().complete_since);
  ASSERT_EQ(store->append(numbered(5, "/g")), AppendResult::recorded);

  auto rows = read_all(tmp.path(), 0);
  ASSERT_EQ(rows.size(), 10u);
  // Rows 0 to 4 are in "/f" and 5 to 9 in "/g", so rows[6] is the second of "/g", file-1. Purging
  // is inclusive: file-2, file-3 and file-4 are left.
  ASSERT_EQ(store->purge_through(rows[6].id), AppendResult::recorded);
  service::JournalState state;
  rows = read_all(tmp.path(), 0, &state);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name.substr(0, 6), "file-2");
  // The reader takes its state from the database, so this shows that the purge was written there
  // and not just remembered by the store.
  EXPECT_EQ(state.complete_since, store->state().complete_since);
  EXPECT_EQ(state.uuid, created.uuid);
  // Purging past the end keeps the high-water mark.
  const std::uint64_t latest = store->state().latest_id;
  // Half the range is 2^63 - 1, the largest integer SQLite can hold, and far above any id given
  // out here.
  ASSERT_EQ(store->purge_through(UINT64_MAX / 2), AppendResult::recorded);
  EXPECT_TRUE(read_all(tmp.path(), 0).empty());
  // Released first, since a plain assignment would open the new store while the old one still held
  // the database.
  store.reset();
  store = JournalStore::open(tmp.path(), service::kDefaultJournalBytes, error);
  ASSERT_TRUE(store) << error;
  EXPECT_EQ(store->state().latest_id, latest);
  ASSERT_EQ(store->append(numbered(1, "/h")), AppendResult::recorded);
  // With no event left to take a maximum from, the next id still has to be above those already
  // handed out.
  EXPECT_GT(store->state().latest_id, latest);
}

TEST(JournalStore, GapsAreReconstructedTreeByTreeAndAnOlderJournalCarriedForward) {
  TempDir tmp;
  std::string error;
  auto store = JournalStore::open(tmp.path(), service::kDefaultJournalBytes, error);
  ASSERT_TRUE(store) << error;
  ASSERT_EQ(store->append(numbered(3, "/t/a")), AppendResult::recorded);
  const std::uint64_t before = store->state().latest_id;
  // The gap's own id is the latest one right after marking; close_gap() is given it to say which
  // gap it means.
  ASSERT_EQ(store->mark_gap(service::GapState::scanning), AppendResult::recorded);
  const std::uint64_t gap = store->state().latest_id;
  // Opens a new reader on each call, so the answer comes from what the store has written by then.
  // It asks about the gaps after `before`, and the folders in the list must all be covered.
  const auto covered = [&](const std::vector<std::string> &folders) {
    auto reader = JournalReader::open(tmp.path(), error);
    std::vector<service::GapRecord> gaps;
    EXPECT_TRUE(reader && reader->gaps_after(before, gaps)) << error;
    return service::gaps_reconstructed_for(gaps, folders);
  };
  EXPECT_FALSE(covered({"/t"}));  // still being scanned
  ASSERT_EQ(store->close_gap(gap, service::GapState::reconstructed, {"/t"}),
            AppendResult::recorded);
  // A reconstructed tree covers its root and what lies below it.
  EXPECT_TRUE(covered({"/t"}));
  EXPECT_TRUE(covered({"/t/a", "/t/b/c"}));
  // One folder outside spoils the whole list. "/tt" begins with the same letters as "/t" but is
  // not under it, so paths have to be compared by whole components.
  EXPECT_FALSE(covered({"/t/a", "/tt"}));
  // The root is wider than the tree that was scanned.
  EXPECT_FALSE(covered({"/"}));
  store.reset();

  // A journal as the service's first version left it, with no gap records:
  // its gap at the start of whole history is one nothing reconstructed.
  const std::string old = tmp.path() + "/old";
  ASSERT_EQ(mkdir(old.c_str(), 0700), 0);
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open((old + "/journal.db").c_str(), &db), SQLITE_OK);
  // Written by hand in SQL, since the store itself would create today's tables. The latest id is
  // 30 and whole history starts at 20, with one event on each side of that, at 10 and 30.
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE state(one INTEGER PRIMARY KEY CHECK (one = 1), version "
                         "INTEGER NOT NULL, uuid BLOB NOT NULL, latest INTEGER NOT NULL, "
                         "complete_since INTEGER NOT NULL);"
                         "CREATE TABLE folders(id INTEGER PRIMARY KEY, path BLOB NOT NULL UNIQUE, "
                         "last_id INTEGER NOT NULL);"
                         "CREATE TABLE events(id INTEGER PRIMARY KEY, time INTEGER NOT NULL, "
                         "folder INTEGER NOT NULL, name BLOB NOT NULL, flags INTEGER NOT NULL);"
                         "INSERT INTO state VALUES (1, 1, zeroblob(16), 30, 20);"
                         "INSERT INTO folders VALUES (1, '/t', 30);"
                         "INSERT INTO events VALUES (10, 10, 1, 'x', 256), (30, 30, 1, 'y', 256);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  // Closed before the store opens it, so that the upgrade has the file to itself.
  sqlite3_close(db);
  store = JournalStore::open(old, service::kDefaultJournalBytes, error);
  ASSERT_TRUE(store) << error;
  // Both events outlive the upgrade, the one at 10 too, though it lies before the start of whole
  // history.
  EXPECT_EQ(read_all(old, 0).size(), 2u);
  // Its folders carry no identity; a change recorded now at the same path
  // with one is another folder's.
  ASSERT_EQ(store->append({{"/t", "z", 256, 0, "identity-of-a-new-folder"}}),
            AppendResult::recorded);
  {
    auto reader = JournalReader::open(old, error);
    ASSERT_TRUE(reader) << error;
    service::JournalState state;
    std::vector<service::StoredChange> rows;
    service::HistoryCursor cursor;
    // Room for 10, so one chunk holds all three rows.
    ASSERT_TRUE(reader->chunk(cursor, 10, state, rows));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].identity, "");
    // The two old events share a folder, while the new one gets a folder of its own in spite of
    // the equal path: a folder is told by path and identity together.
    EXPECT_EQ(rows[1].folder_id, rows[0].folder_id);
    EXPECT_EQ(rows[2].identity, "identity-of-a-new-folder");
    EXPECT_NE(rows[2].folder_id, rows[0].folder_id);
  }
  {
    auto reader = JournalReader::open(old, error);
    std::vector<service::GapRecord> gaps;
    ASSERT_TRUE(reader && reader->gaps_after(0, gaps)) << error;
    // One gap record stands for the old start of whole history, with its id of 20.
    ASSERT_EQ(gaps.size(), 1u);
    EXPECT_EQ(gaps[0].id, 20u);
    EXPECT_EQ(gaps[0].state, service::GapState::kept);
  }
  store.reset();
  // Back to the first journal, whose one gap had been reconstructed for "/t".
  store = JournalStore::open(tmp.path(), service::kDefaultJournalBytes, error);
  ASSERT_TRUE(store) << error;
  // Forgetting history is a gap that nothing reconstructs.
  ASSERT_EQ(store->append(numbered(1, "/t/a")), AppendResult::recorded);
  const std::uint64_t later = store->state().latest_id;
  ASSERT_EQ(store->purge_through(later), AppendResult::recorded);
  auto reader = JournalReader::open(tmp.path(), error);
  std::vector<service::GapRecord> gaps;
  ASSERT_TRUE(reader && reader->gaps_after(0, gaps)) << error;
  // The purge reaches past the reconstructed gap, and only its own gap is reported, at the last id
  // it removed.
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0].id, later);
  EXPECT_EQ(gaps[0].state, service::GapState::kept);
}

TEST(JournalStore, StaysWithinItsBoundByPruningTheOldest) {
  TempDir tmp;
  std::string error;
  // Small enough to be passed many times over by row data: the names of one batch take 9,490
  // bytes, so 100 batches bring 949,000 bytes of names alone against a bound of 524,288.
  constexpr std::uint64_t kBound = 512 * 1024;
  auto store = JournalStore::open(tmp.path(), kBound, error);
  ASSERT_TRUE(store) << error;
  for (int b = 0; b < 100; ++b) {
    // Seven folders take turns, so pruning old events has to leave alone a folder that newer ones
    // still use.
    ASSERT_EQ(store->append(numbered(200, "/folder-" + std::to_string(b % 7))),
              AppendResult::recorded);
    // Checked after each batch, because the bound has to hold all along and not just at the end.
    // The 64 KiB allow for some overshoot.
    EXPECT_LE(store->used_bytes(), kBound + 64 * 1024) << "batch " << b;
  }
  service::JournalState state;
  auto rows = read_all(tmp.path(), 0, &state);
  ASSERT_FALSE(rows.empty());
  // 100 batches of 200 were recorded, so fewer than 20,000 rows means that pruning took place.
  EXPECT_LT(rows.size(), 20000u);
  // What is left is the newest, without a hole, and the start moved past
  // what was pruned.
  EXPECT_EQ(rows.back().id, state.latest_id);
  // Strictly above: the start of whole history is an id whose change is already gone, or one that
  // was never a change.
  EXPECT_GT(rows.front().id, state.complete_since);
  EXPECT_EQ(rows.back().name.substr(0, 9), "file-199x");
  struct stat st;
  ASSERT_EQ(stat((tmp.path() + "/journal.db").c_str(), &st), 0);
  EXPECT_LE(static_cast<std::uint64_t>(st.st_size), kBound + 128 * 1024);
}

// A file that cannot be examined counts as 0 bytes.
std::uint64_t file_bytes(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

TEST(JournalStore, TheFileShrinksOnceHistoryIsPurged) {
  TempDir tmp;
  std::string error;
  const std::string file = tmp.path() + "/journal.db";
  {
    auto store = JournalStore::open(tmp.path(), service::kDefaultJournalBytes, error);
    ASSERT_TRUE(store) << error;
    for (int b = 0; b < 40; ++b)
      ASSERT_EQ(store->append(numbered(500, "/folder-" + std::to_string(b))),
                AppendResult::recorded);
  }
  // Closed: everything is in the file itself.
  const std::uint64_t full = file_bytes(file);
  // Makes sure there is something to shrink, or the comparison at the end would say little.
  ASSERT_GT(full, 1u << 20);
  {
    auto store = JournalStore::open(tmp.path(), service::kDefaultJournalBytes, error);
    ASSERT_TRUE(store) << error;
    // The store closes at the end of this block, before the file is measured again.
    ASSERT_EQ(store->purge_through(store->state().latest_id), AppendResult::recorded);
  }
  // Deleting rows in SQLite leaves free pages inside the file, so its size falls only if those
  // pages are given back to the file system.
  EXPECT_LT(file_bytes(file), full / 4) << full;
}

TEST(JournalStore, OnlyRootMayReadTheDatabase) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/j";
  std::string error;
  auto store = JournalStore::open(dir, service::kDefaultJournalBytes, error);
  ASSERT_TRUE(store) << error;
  // A write while the store stays open, so that the -wal and -shm files exist to be examined;
  // SQLite removes them when the last connection closes.
  ASSERT_EQ(store->append(numbered(3, "/x")), AppendResult::recorded);
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char *file : {"/journal.db", "/journal.db-wal", "/journal.db-shm"}) {
    ASSERT_EQ(stat((dir + file).c_str(), &st), 0) << file;
    // Only the bits of group and others are looked at; each file must grant them nothing.
    EXPECT_EQ(st.st_mode & 0077, 0u) << file;
  }
}

TEST(JournalStore, BeginsANewHistoryInPlaceOfADamagedFile) {
  TempDir tmp;
  std::string error;
  service::JournalUuid old_uuid;
  {
    auto store = JournalStore::open(tmp.path(), service::kDefaultJournalBytes, error);
    ASSERT_TRUE(store) << error;
    old_uuid = store->state().uuid;
  }
  // Either file may be absent already, so the results are ignored. A write-ahead log left behind
  // could otherwise bring good pages back over the damage.
  for (const char *suffix : {"-wal", "-shm"}) unlink((tmp.path() + "/journal.db" + suffix).c_str());
  {
    // Two times 4,096 bytes with no SQLite header, so the file is not a database at all.
    std::ofstream garbage(tmp.path() + "/journal.db", std::ios::trunc);
    garbage << std::string(8192, 'g');
  }
  std::vector<std::string> notes;
  service::OpenFault fault;
  // This form of open() also hands back notes on what it did on the way, even when it succeeds.
  auto store = JournalStore::open(tmp.path(), service::kDefaultJournalBytes, notes, fault, error);
  // Said, for the log.
  bool told = false;
  for (const std::string &note : notes)
    told = told || note.find("moved aside as") != std::string::npos;
  EXPECT_TRUE(told);
  ASSERT_TRUE(store) << error;
  // A new uuid tells clients that the ids they saved belong to another history.
  EXPECT_NE(store->state().uuid, old_uuid);
  ASSERT_EQ(store->append(numbered(2, "/y")), AppendResult::recorded);
  EXPECT_EQ(read_all(tmp.path(), 0).size(), 2u);
  // The damaged file is kept beside it, not thrown away.
  bool kept = false;
  // Matched by its beginning, as the rest of the name varies.
  for (const auto &entry : std::filesystem::directory_iterator(tmp.path()))
    kept = kept || entry.path().filename().string().starts_with("journal.db.broken-");
  EXPECT_TRUE(kept);
}

// A journal numbered in nanoseconds, as ids once were, cannot go on: its
// ids would sort after every new one. It is kept aside and a new history,
// with a uuid of its own, begins below 2^53.
TEST(JournalStore, AJournalOfNanosecondIdsGivesWayToANewHistory) {
  TempDir tmp;
  std::string error;
  service::JournalUuid old_uuid;
  {
    auto store = JournalStore::open(tmp.path(), service::kDefaultJournalBytes, error);
    ASSERT_TRUE(store) << error;
    old_uuid = store->state().uuid;
    ASSERT_EQ(store->append(numbered(2, "/old")), AppendResult::recorded);
  }
  {
    sqlite3 *db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open((tmp.path() + "/journal.db").c_str(), &db));
    const std::string ns = std::to_string(service::realtime_ns());
    // Times 1,000 turns microsecond ids into nanosecond ones. The state row has to follow, since
    // it holds the latest id.
    EXPECT_EQ(SQLITE_OK,
              sqlite3_exec(db,
                           ("UPDATE events SET id = id * 1000; UPDATE state SET latest = " + ns +
                            ", complete_since = " + ns)
                               .c_str(),
                           nullptr, nullptr, nullptr));
    sqlite3_close(db);
  }
  auto store = JournalStore::open(tmp.path(), service::kDefaultJournalBytes, error);
  ASSERT_TRUE(store) << error;
  EXPECT_NE(store->state().uuid, old_uuid);
  // Microseconds since 1970 come to about 1.8 * 10^15, below 2^53 or about 9.0 * 10^15;
  // nanoseconds, at 1.8 * 10^18, are far above it.
  EXPECT_LT(store->state().latest_id, service::kMaxEventId);
  EXPECT_TRUE(read_all(tmp.path(), 0).empty());
  ASSERT_EQ(store->append(numbered(1, "/new")), AppendResult::recorded);
  const std::vector<Row> rows = read_all(tmp.path(), 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_LT(rows[0].id, service::kMaxEventId);
  bool kept = false;
  for (const auto &entry : std::filesystem::directory_iterator(tmp.path()))
    kept = kept || entry.path().filename().string().starts_with("journal.db.broken-");
  EXPECT_TRUE(kept);
}

// A file system of its own, small enough to fill.
class SmallFileSystem {
 public:
  // Mounting needs privileges, so a failure is only noted here and the test decides what to do.
  explicit SmallFileSystem(const std::string &at) : at_(at) {
    mkdir(at.c_str(), 0700);
    mounted_ = mount("tmpfs", at.c_str(), "tmpfs", 0, "size=2m") == 0;
  }
  // Detaching works even while something below still has a file open, as after a test that ended
  // early.
  ~SmallFileSystem() {
    if (mounted_) umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string at_;
  bool mounted_ = false;
};

TEST(JournalStore, AFullDiskRefusesTheBatchAndLeavesTheJournalWhole) {
  TempDir tmp;
  // Declared after the folder and before the store: they go in reverse, so the store closes first,
  // then the mount goes, then the folder.
  SmallFileSystem fs(tmp.path() + "/small");
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string dir = tmp.path() + "/small/j";
  std::string error;
  auto store = JournalStore::open(dir, service::kDefaultJournalBytes, error);
  ASSERT_TRUE(store) << error;
  // Takes 512 KiB of the 2 MiB, to be given back later as the new room.
  const std::string filler = tmp.path() + "/small/filler";
  {
    std::ofstream out(filler);
    out << std::string(512 * 1024, 'f');
  }
  AppendResult result = AppendResult::recorded;
  int batches = 0;
  // The limit of 1,000 batches ends the loop if the disk never fills.
  while (result == AppendResult::recorded && batches < 1000) {
    result = store->append(numbered(500, "/full-" + std::to_string(batches)));
    ++batches;
  }
  ASSERT_EQ(result, AppendResult::full);
  // Read after the refusal, to show that the failed batch did not move the latest id.
  const auto state = store->state();
  store.reset();
  auto rows = read_all(dir, 0);
  // The last batch counted is the refused one, and none of its rows may show: if the 12th is
  // refused, 11 * 500 = 5,500 rows remain.
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(batches - 1) * 500);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().id, state.latest_id);
  // Once there is room again, recording goes on from where it stood.
  ASSERT_EQ(unlink(filler.c_str()), 0);
  store = JournalStore::open(dir, service::kDefaultJournalBytes, error);
  ASSERT_TRUE(store) << error;
  EXPECT_EQ(store->state().uuid, state.uuid);
  ASSERT_EQ(store->append(numbered(10, "/after")), AppendResult::recorded);
  EXPECT_GT(store->state().latest_id, state.latest_id);
  // Read from the id before the refusal, so just the ten new changes count.
  EXPECT_EQ(read_all(dir, state.latest_id).size(), 10u);
}

}  // namespace
