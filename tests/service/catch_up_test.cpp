// A restart's gap closed by a catch-up scan, against the real service: what
// changed while it was down is in the history, narrowly; where the scan
// cannot be trusted the gap is kept.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <platform/FSEvents.h>
#include <platform/control.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "journal_daemon.h"
#include "private_file_system.h"
#include "temp_dir.h"

namespace {

// Changes are made while the service is killed, stopped or out of disk space, and after its return
// the tests read the history from an id taken before that gap. The tests take the id while the
// service still records, make changes it cannot record, bring it back and then ask, so that the
// answer has to span the gap. `whole` tells whether the gap was closed, and kReconstructed marks
// what a scan found rather than what was seen live. Where a scan must be impossible, the journal's
// times or the file system under daemon.kept() are altered between stop and start.
constexpr std::uint32_t kCreated = kFSEventStreamEventFlagItemCreated,
                        kModified = kFSEventStreamEventFlagItemModified,
                        kMeta = kFSEventStreamEventFlagItemInodeMetaMod,
                        kRescan = kFSEventStreamEventFlagMustScanSubDirs,
                        kDir = kFSEventStreamEventFlagItemIsDir,
                        kReconstructed = kPlatformEventFlagReconstructed;

// Append mode never truncates: a missing file is created, an existing one grows by `text`, and
// with an empty text an existing file keeps its content. One helper thus gives both a creation and
// a modification.
void make_file(const std::string &path, const std::string &text = "") {
  std::ofstream(path, std::ios::app) << text;
}

// A change in `outside` a tenth of a second after everything before it, once
// recorded: the last moment the journal holds is then clearly past the
// margin the scan allows for the times' granularity.
void record_a_later_change(const JournalDaemon &daemon, const std::string &outside) {
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Taken before the change, so that a record of `later` from an earlier call does not end the
  // wait below.
  const std::uint64_t since = journal_state(daemon.socket()).latest_id;
  // Removed first, because opening an existing `later` with nothing to write would change nothing
  // and a second call would wait in vain. On the first call there is no such file, and the failed
  // unlink does not matter.
  unlink((outside + "/later").c_str());
  make_file(outside + "/later");
  ASSERT_TRUE(wait_for_history(daemon.socket(), since, {outside},
                               [&](const History &h) { return !h.of(outside, "later").empty(); }));
}

TEST(CatchUpScan, WhatChangedWhileTheServiceWasDownIsInTheHistory) {
  TempDir tmp;
  JournalDaemon daemon(tmp.path());
  ASSERT_TRUE(daemon.start()) << daemon.log();
  const std::string tree = daemon.kept() + "/tree", sub = tree + "/sub";
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tree + "/quiet").c_str(), 0755), 0);
  for (const char *name : {"untouched", "written", "chmodded", "renamed", "removed"})
    make_file(sub + "/" + name, "x");
  make_file(tree + "/quiet/still");
  // With this later change recorded, the setup before it is taken to be recorded too. `since` then
  // lies past the creation of the five files, and `untouched` is not told as a live entry.
  record_a_later_change(daemon, tmp.path());
  const std::uint64_t since = journal_state(daemon.socket()).latest_id;
  make_file(sub + "/before");
  ASSERT_TRUE(wait_for_history(daemon.socket(), since, {tree},
                               [&](const History &h) { return !h.of(sub, "before").empty(); }));
  // `before` has to be older than the scan's margin as well: were the scan to find it again, it
  // would be told twice, or told as reconstructed.
  record_a_later_change(daemon, tmp.path());
  daemon.kill_hard();

  make_file(sub + "/written", "more");
  ASSERT_EQ(chmod((sub + "/chmodded").c_str(), 0600), 0);
  ASSERT_EQ(std::rename((sub + "/renamed").c_str(), (sub + "/renamed-to").c_str()), 0);
  ASSERT_EQ(unlink((sub + "/removed").c_str()), 0);
  make_file(sub + "/new");
  std::string deep = sub + "/deep";
  // The path grows before each mkdir, so the parent is there already: "/b" turns sub/deep/a into
  // sub/deep/a/b. The scan has to go down a chain of folders that are all new to it, and the leaf
  // lies in the last, sub/deep/a/b/c.
  for (const char *level : {"", "/a", "/b", "/c"}) {
    deep += level;
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  }
  make_file(deep + "/leaf");

  ASSERT_TRUE(daemon.start()) << daemon.log();
  // Read once and without polling: what the scan found must already be in this answer.
  const History h = read_history(daemon.socket(), since, {tree});
  ASSERT_TRUE(h.ok) << h.error;
  EXPECT_TRUE(h.whole) << daemon.log();
  // Keyed by folder and name, which shows up a change told both live and by the scan. Entries are
  // erased as they are matched, and what is left at the end was not expected.
  std::map<std::pair<std::string, std::string>, std::uint32_t> told;
  for (const HistoryEntry &c : h.changes) {
    const auto key = std::make_pair(c.folder, c.name);
    EXPECT_EQ(told.count(key), 0u) << "told twice: " << c.folder << " " << c.name;
    told[key] = c.flags;
  }
  struct Expected {
    std::string folder, name;
    std::uint32_t flags;  // all of them
  } expected[] = {
      {sub, "before", kCreated},  // recorded live, before the kill
      {sub, "written", kModified | kReconstructed},
      {sub, "chmodded", kMeta | kReconstructed},
      {sub, "renamed-to", kReconstructed},
      {sub, "new", kCreated | kReconstructed},
      {sub, "deep", kCreated | kDir | kReconstructed},
      {sub + "/deep", "a", kCreated | kDir | kReconstructed},
      {sub + "/deep/a", "b", kCreated | kDir | kReconstructed},
      {sub + "/deep/a/b", "c", kCreated | kDir | kReconstructed},
      {deep, "leaf", kCreated | kReconstructed},
      // What was removed or renamed away: its folder, alone, is rescanned.
      {sub, "", kRescan | kDir | kReconstructed},
  };
  for (const Expected &e : expected) {
    const auto it = told.find({e.folder, e.name});
    ASSERT_NE(it, told.end()) << e.folder << " " << e.name << " not told\n" << daemon.log();
    // The flags are a minimum: kCreated | kReconstructed also matches an entry that carries
    // further bits. For `renamed-to` just the mark is asked for, which leaves open what kind of
    // change the scan calls it.
    EXPECT_EQ(it->second & e.flags, e.flags)
        << e.folder << " " << e.name << std::hex << " " << it->second;
    told.erase(it);
  }
  // Nothing else: not what stayed as it was, nor the tree's root.
  for (const auto &[key, flags] : told)
    ADD_FAILURE() << "also told: " << key.first << " " << key.second << std::hex << " " << flags;
  // & binds tighter than ||, so this reads: there are changes, and `before` lacks the mark. Index
  // 0 exists, as the loop above has asserted an entry for `before`.
  EXPECT_FALSE(h.changes.empty() || h.of(sub, "before")[0].flags & kReconstructed);
}

// Looks for `text` in the whole log about every 20 ms and gives up after 20 seconds. `meanwhile`
// runs after each look that fails, so it is not called at all when the text is already there.
bool log_says(
    const JournalDaemon &daemon, const std::string &text,
    const std::function<void()> &meanwhile = [] {}) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (daemon.log().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > until) return false;
    meanwhile();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(CatchUpScan, AFullDiskIsCaughtUpOnceThereIsRoom) {
  TempDir tmp;
  const std::string small = tmp.make_folder("small");
  if (mount("dstests", small.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here";
  // The journal alone goes onto the small file system, so filling that stops the recording while
  // the tree can still change.
  JournalDaemon daemon(tmp.path(), {"--journal", small + "/journal"});
  // The kept tree on a file system of its own: what other programs write
  // elsewhere meanwhile would fill so small a journal on its own.
  tmp.make_folder("kept");
  PrivateFileSystem kept(daemon.kept());
  ASSERT_TRUE(kept.mounted()) << kept.error();
  ASSERT_TRUE(daemon.start()) << daemon.log();
  const std::string tree = daemon.kept() + "/tree", outside = daemon.kept() + "/outside";
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  make_file(tree + "/existing");
  record_a_later_change(daemon, outside);
  const std::uint64_t since = journal_state(daemon.socket()).latest_id;
  {
    std::ofstream out(small + "/filler");
    const std::string block(4096, 'f');
    // The write that fails ends the loop: 1 MiB holds at most 256 blocks of 4096 bytes.
    while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  // Changes beside the tree until a batch finds no room.
  int made = 0;
  // The journal may still have room in space it already holds, so one change might not be enough.
  // Each round makes another file, f0, f1 and so on, until a batch fails.
  ASSERT_TRUE(log_says(daemon, "the disk is full; recording paused", [&] {
    make_file(outside + "/f" + std::to_string(made++));
  })) << daemon.log();
  // Made after the pause is logged and before room is freed, so these two changes are left for the
  // scan to find.
  make_file(tree + "/made-while-full");
  make_file(tree + "/existing", "more");
  unlink((small + "/filler").c_str());
  // Waited for before reading, as recording resumes some time after the filler is gone.
  ASSERT_TRUE(log_says(daemon, "is reconstructed")) << daemon.log();
  const History h = read_history(daemon.socket(), since, {tree});
  ASSERT_TRUE(h.ok) << h.error;
  EXPECT_TRUE(h.whole) << daemon.log();
  for (const auto &[name, flags] : {std::pair{"made-while-full", kCreated | kReconstructed},
                                    std::pair{"existing", kModified | kReconstructed}}) {
    const std::vector<HistoryEntry> told = h.of(tree, name);
    // Exactly one entry each: a change told live as well as by the scan would make two. `existing`
    // was there before `since` and only grew, hence kModified.
    ASSERT_EQ(told.size(), 1u) << name;
    EXPECT_EQ(told[0].flags & flags, flags) << name << std::hex << " " << told[0].flags;
  }
  EXPECT_EQ(daemon.stop(), 0) << daemon.log();
  // The service is stopped first. MNT_DETACH takes the mount out of the tree even if something
  // still uses it, which leaves a plain folder for the clean-up of `tmp`.
  umount2(small.c_str(), MNT_DETACH);
}

// Edits the journal's database behind the service's back, so call it with the service stopped.
// sqlite3_exec runs several statements from one string, in order.
void run_sql(const std::string &journal, const char *sql) {
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open((journal + "/journal.db").c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

TEST(CatchUpScan, AScanAStopCutShortIsTakenUpAtTheNextStart) {
  TempDir tmp;
  JournalDaemon daemon(tmp.path());
  ASSERT_TRUE(daemon.start()) << daemon.log();
  const std::string tree = daemon.kept() + "/tree";
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  record_a_later_change(daemon, tmp.path());
  const std::uint64_t since = journal_state(daemon.socket()).latest_id;
  daemon.kill_hard();
  make_file(tree + "/first-gap");
  ASSERT_TRUE(daemon.start()) << daemon.log();
  ASSERT_TRUE(log_says(daemon, "is reconstructed")) << daemon.log();
  // A clean stop, once the scan is logged, so that the edit below starts from a finished scan.
  ASSERT_EQ(daemon.stop(), 0) << daemon.log();
  // As if that scan had been stopped before it was through: nothing of it
  // recorded, its gap still being scanned.
  run_sql(daemon.journal(),
          "DELETE FROM events WHERE (flags & 2147483648) != 0;"
          "UPDATE gaps SET state = 1 WHERE id = (SELECT max(id) FROM gaps);");
  // The next start finds two gaps, the one reopened above and the one from this stop. Each file
  // has to be told once, not once per gap.
  make_file(tree + "/second-gap");
  ASSERT_TRUE(daemon.start()) << daemon.log();
  const History h = read_history(daemon.socket(), since, {tree});
  ASSERT_TRUE(h.ok) << h.error;
  EXPECT_TRUE(h.whole) << daemon.log();
  for (const char *name : {"first-gap", "second-gap"})
    EXPECT_EQ(h.of(tree, name).size(), 1u) << name << "\n" << daemon.log();
  EXPECT_EQ(daemon.stop(), 0);
}

// The journal's record of its last moment moved an hour ahead: the clock
// now looks as if it went back across the gap.
void fake_a_later_last_moment(const std::string &journal) {
  // An hour is 3600 s, or 3600000000000 ns. Events and the ends of gaps move together, and a gap
  // whose to_time is not above 0 is left as it is.
  run_sql(journal,
          "UPDATE events SET time = time + 3600000000000;"
          "UPDATE gaps SET to_time = to_time + 3600000000000 WHERE to_time > 0;");
}

TEST(CatchUpScan, WhereTheScanCannotBeTrustedTheGapIsKept) {
  struct Case {
    const char *what;
    std::function<void(const JournalDaemon &)> while_down;
    const char *logged;
  } cases[] = {
      {"the clock went back", [](const JournalDaemon &d) { fake_a_later_last_moment(d.journal()); },
       "the clock is behind the last change recorded"},
      {"another file system mounted on the kept path", [](const JournalDaemon &) {},
       "its file system was replaced or mounted elsewhere"},
  };
  for (const Case &c : cases) {
    TempDir tmp;
    JournalDaemon daemon(tmp.path());
    ASSERT_TRUE(daemon.start()) << daemon.log();
    const std::uint64_t since = journal_state(daemon.socket()).latest_id;
    record_a_later_change(daemon, tmp.path());
    ASSERT_EQ(daemon.stop(), 0) << daemon.log();
    c.while_down(daemon);
    std::optional<PrivateFileSystem> swapped;
    // This compares pointers, not text: `c` refers to an element of `cases`, so only the second
    // case holds the same pointer. The mount comes after the stop and before the file is made,
    // which puts `while-down` on the new file system.
    if (c.logged == cases[1].logged) {
      swapped.emplace(daemon.kept());
      ASSERT_TRUE(swapped->mounted()) << swapped->error();
    }
    make_file(daemon.kept() + "/while-down");
    ASSERT_TRUE(daemon.start()) << daemon.log();
    const History h = read_history(daemon.socket(), since, {daemon.kept()});
    ASSERT_TRUE(h.ok) << h.error;
    // Both must hold: the change is not told, and the answer admits that it is not whole. An
    // untold change in a whole answer would mislead a client.
    EXPECT_FALSE(h.whole) << c.what;
    EXPECT_TRUE(h.of(daemon.kept(), "while-down").empty()) << c.what;
    EXPECT_NE(daemon.log().find(c.logged), std::string::npos) << c.what << "\n" << daemon.log();
    EXPECT_EQ(daemon.stop(), 0);
  }
}

}  // namespace
