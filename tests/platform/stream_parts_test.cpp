// The stream's inner parts on their own: the folder tree, the change set,
// the file-level item set, its history and inodes, the coalescer's timing
// and the mount table's parsing.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "fsevents/change_set.h"
#include "fsevents/coalescer.h"
#include "fsevents/folder_tree.h"
#include "fsevents/gathering.h"
#include "fsevents/item_history.h"
#include "fsevents/item_inodes.h"
#include "fsevents/item_set.h"
#include "fsevents/linux/mount_table.h"
#include "temp_dir.h"

namespace platform::fsevents {
namespace {

std::string path_of(const FolderNode *n) {
  std::string out;
  FolderTree::append_path(n, out);
  return out;
}

TEST(FolderTree, BuildsPathsFindsByNameAndMovesSubtrees) {
  FolderTree tree;
  FolderNode *root = tree.make_root();
  FolderNode *a = tree.add_child(root, "a");
  FolderNode *b = tree.add_child(a, "b");
  FolderNode *c = tree.add_child(b, "c");
  FolderNode *x = tree.add_child(root, "x");
  EXPECT_EQ("", path_of(root));
  EXPECT_EQ("a/b/c", path_of(c));
  EXPECT_EQ(b, tree.find_child(a, "b"));
  EXPECT_EQ(nullptr, tree.find_child(root, "b"));
  tree.move(b, x, "renamed");
  EXPECT_EQ("x/renamed/c", path_of(c));
  EXPECT_EQ(nullptr, tree.find_child(a, "b"));
  EXPECT_EQ(b, tree.find_child(x, "renamed"));
  EXPECT_EQ(5u, tree.size());
  tree.remove(x);
  EXPECT_EQ(2u, tree.size());
  EXPECT_EQ(nullptr, tree.find_child(root, "x"));
  EXPECT_EQ(a, tree.find_child(root, "a"));
}

// Short names live inside the node, long ones beside it: both must survive
// renames from one kind to the other.
TEST(FolderTree, NamesOfEveryLengthSurviveRenames) {
  FolderTree tree;
  FolderNode *root = tree.make_root();
  const std::string long_name(255, 'L'), edge(12, 'e'), inside(11, 'i');
  FolderNode *n = tree.add_child(root, long_name);
  EXPECT_EQ(long_name, path_of(n));
  for (const std::string &name : {inside, edge, long_name, std::string("s"), long_name}) {
    tree.move(n, root, name);
    EXPECT_EQ(name, path_of(n));
    EXPECT_EQ(n, tree.find_child(root, name));
  }
}

TEST(FolderTree, ManyFoldersStayFindableAcrossGrowthAndRemoval) {
  FolderTree tree;
  FolderNode *root = tree.make_root();
  std::vector<FolderNode *> nodes;
  for (int i = 0; i < 5000; ++i)
    nodes.push_back(tree.add_child(i % 2           ? root
                                   : nodes.empty() ? root
                                                   : nodes[i / 2],
                                   "n" + std::to_string(i)));
  for (int i = 0; i < 5000; ++i)
    ASSERT_EQ(nodes[i], tree.find_child(nodes[i]->parent, "n" + std::to_string(i)));
  int visited = 0;
  FolderTree::visit(root, [&](FolderNode *) { ++visited; });
  EXPECT_EQ(5001, visited);
  tree.remove_children(root);
  EXPECT_EQ(1u, tree.size());
  EXPECT_EQ(nullptr, root->first_child);
}

TEST(FolderTree, QueuedNodesOutliveTheirRemoval) {
  FolderTree tree;
  FolderNode *root = tree.make_root();
  FolderNode *a = tree.add_child(root, "a");
  FolderNode *q = tree.add_child(a, "q");
  q->queued = true;
  tree.remove(a);
  EXPECT_TRUE(q->dead);  // still readable by its queue, which frees it
  tree.free_dead(q);
}

TEST(ChangeSet, MergesFlagsByFolderInFirstSeenOrder) {
  ChangeSet set({"/r/"}, 100);
  set.add("/r/b/", 0);
  set.add("/r/a/", 0);
  set.add("/r/b/", kFSEventStreamEventFlagMustScanSubDirs | kFSEventStreamEventFlagUserDropped);
  set.add("/r/", kFSEventStreamEventFlagRootChanged);
  set.add("/r/", kFSEventStreamEventFlagRootChanged);
  std::vector<ChangeEvent> got = set.take();
  ASSERT_EQ(4u, got.size());
  EXPECT_EQ("/r/b/", got[0].path);
  EXPECT_EQ(0x3u, got[0].flags);
  EXPECT_EQ("/r/a/", got[1].path);
  EXPECT_LT(got[0].id, got[1].id);
  EXPECT_EQ(0u, got[2].id);  // root changes never merge and carry id 0
  EXPECT_EQ(0u, got[3].id);
  EXPECT_TRUE(set.empty());
}

TEST(ChangeSet, CollapsesPastItsCapAndMergesIntoAWaitingSet) {
  ChangeSet waiting({"/r/"}, 4), fresh({"/r/"}, 4);
  waiting.add("/r/a/", 0);
  fresh.add("/r/a/", kFSEventStreamEventFlagMount);
  fresh.add("/r/b/", 0);
  waiting.merge(std::move(fresh));
  EXPECT_TRUE(fresh.empty());
  EXPECT_EQ(2u, waiting.size());
  for (int i = 0; i < 10; ++i) waiting.add("/r/" + std::to_string(i) + "/", 0);
  std::vector<ChangeEvent> got = waiting.take();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ("/r/", got[0].path);
  EXPECT_EQ(kFSEventStreamEventFlagMustScanSubDirs | kFSEventStreamEventFlagUserDropped,
            got[0].flags);
}

std::vector<std::string> paths_of(const std::vector<ChangeEvent> &events) {
  std::vector<std::string> out;
  for (const ChangeEvent &e : events) out.push_back(e.path);
  return out;
}

// Union of flags per item in first-change order; a rename's new path right
// after its old one (chains too), ids one run along the batch.
TEST(ItemSet, MergesByItemAndPutsEachRenameRightAfterItsOrigin) {
  constexpr FSEventStreamEventFlags kCreated = kFSEventStreamEventFlagItemCreated,
                                    kRenamed = kFSEventStreamEventFlagItemRenamed,
                                    kModified = kFSEventStreamEventFlagItemModified;
  ItemSet set({"/r/"}, 100);
  set.add("/r/a", kCreated, 7);
  set.add("/r/x", kCreated, 8);
  set.add("/r/a", kModified, 0);
  set.add_pair("/r/a", "/r/b", kRenamed, 7);
  set.add_pair("/r/b", "/r/c", kRenamed, 7);
  set.add("/r/y", kCreated, 9);
  set.add_pair("/r/y", "/r/x", kRenamed, 9);  // onto an item already there: it keeps its place
  set.add("/r/", kFSEventStreamEventFlagRootChanged, 0);
  set.add("/r/", kFSEventStreamEventFlagRootChanged, 0);
  EXPECT_TRUE(set.merge_if_known("/r/c", 0));
  EXPECT_FALSE(set.merge_if_known("/r/none", 0));
  std::vector<ChangeEvent> got = set.take();
  EXPECT_EQ((std::vector<std::string>{"/r/a", "/r/b", "/r/c", "/r/x", "/r/y", "/r/", "/r/"}),
            paths_of(got));
  ASSERT_EQ(7u, got.size());
  EXPECT_EQ(kCreated | kModified | kRenamed, got[0].flags);
  EXPECT_EQ(7u, got[0].inode);
  EXPECT_EQ(kCreated | kRenamed, got[3].flags);
  for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(got[i - 1].id + 1, got[i].id) << i;
  EXPECT_EQ(0u, got[5].id);  // root changes never merge and carry id 0
  EXPECT_EQ(0u, got[6].id);
  EXPECT_TRUE(set.empty());
}

// A long chain of renames (one file renamed over and over) does not recurse.
TEST(ItemSet, AChainOfRenamesStaysInOrder) {
  ItemSet set({"/r/"}, 1 << 20);
  constexpr int kLinks = 200000;
  for (int i = 0; i < kLinks; ++i)
    set.add_pair("/r/" + std::to_string(i), "/r/" + std::to_string(i + 1),
                 kFSEventStreamEventFlagItemRenamed, 1);
  std::vector<ChangeEvent> got = set.take();
  ASSERT_EQ(std::size_t{kLinks} + 1, got.size());
  for (int i = 0; i <= kLinks; ++i) ASSERT_EQ("/r/" + std::to_string(i), got[i].path);
}

// Many items, as a replay brings: every later change of an item merges into
// its first entry, whether room was made ahead or the set grew as they came,
// and the emptied set (small or large before) coalesces again.
TEST(ItemSet, ManyItemsMergeIntoTheirFirstEntriesAsTheSetGrows) {
  for (const std::size_t ahead : {std::size_t{0}, std::size_t{3}, std::size_t{20000}}) {
    for (const int items : {10, 20000}) {
      SCOPED_TRACE(testing::Message() << "ahead " << ahead << ", items " << items);
      ItemSet set({"/r/"}, 1 << 20);
      set.reserve(ahead);
      for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < items; ++i)
          set.add("/r/" + std::to_string(i), kFSEventStreamEventFlagItemCreated, 0);
        for (int i = items - 1; i >= 0; --i)
          set.add("/r/" + std::to_string(i), kFSEventStreamEventFlagItemModified, 0);
        EXPECT_TRUE(set.merge_if_known("/r/0", kFSEventStreamEventFlagItemRemoved));
        EXPECT_FALSE(set.merge_if_known("/r/" + std::to_string(items), 0));
        std::vector<ChangeEvent> got = set.take();
        ASSERT_EQ(static_cast<std::size_t>(items), got.size());
        for (int i = 0; i < items; ++i) {
          ASSERT_EQ("/r/" + std::to_string(i), got[i].path);
          ASSERT_EQ(kFSEventStreamEventFlagItemCreated | kFSEventStreamEventFlagItemModified |
                        (i == 0 ? kFSEventStreamEventFlagItemRemoved : 0),
                    got[i].flags);
        }
        EXPECT_TRUE(set.empty());
      }
    }
  }
}

TEST(ItemSet, CollapsesPastItsCapAndMergesIntoAWaitingSet) {
  ItemSet waiting({"/r/"}, 4), fresh({"/r/"}, 4);
  waiting.add("/r/a", kFSEventStreamEventFlagItemCreated, 1);
  fresh.add("/r/a", kFSEventStreamEventFlagItemRemoved, 0);
  fresh.add_pair("/r/b", "/r/c", kFSEventStreamEventFlagItemRenamed, 2);
  waiting.merge(std::move(fresh));
  EXPECT_TRUE(fresh.empty());
  std::vector<ChangeEvent> got = waiting.take();
  EXPECT_EQ((std::vector<std::string>{"/r/a", "/r/b", "/r/c"}), paths_of(got));
  EXPECT_EQ(kFSEventStreamEventFlagItemCreated | kFSEventStreamEventFlagItemRemoved, got[0].flags);
  for (int i = 0; i < 10; ++i) waiting.add("/r/" + std::to_string(i), 0, 0);
  waiting.add("/r/late", kFSEventStreamEventFlagItemCreated, 0);  // covered by the collapse
  got = waiting.take();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ("/r/", got[0].path);
  EXPECT_EQ(kFSEventStreamEventFlagMustScanSubDirs | kFSEventStreamEventFlagUserDropped,
            got[0].flags);
}

TEST(Coalescer, DeadlinesWithAndWithoutNoDefer) {
  using namespace std::chrono_literals;
  const auto t0 = Coalescer::Clock::time_point{} + 100s;
  Coalescer deferred(300ms, false);
  deferred.changed(t0);
  deferred.changed(t0 + 100ms);
  EXPECT_EQ(t0 + 300ms, deferred.deadline());

  Coalescer eager(300ms, true);
  eager.changed(t0);
  EXPECT_EQ(t0, eager.deadline());  // first after quiet: now
  eager.flushed(t0);
  eager.changed(t0 + 100ms);
  EXPECT_EQ(t0 + 300ms, eager.deadline());  // soon after: gathered for the latency
  eager.changed(t0 + 200ms);
  EXPECT_EQ(t0 + 300ms, eager.deadline());
  eager.flushed(t0 + 300ms);
  eager.changed(t0 + 2s);
  EXPECT_EQ(t0 + 2s, eager.deadline());  // quiet again: now
}

TEST(Coalescer, KnowsWhenTheNextChangeWouldGoAtOnce) {
  using namespace std::chrono_literals;
  using Clock = Coalescer::Clock;
  const auto t0 = Clock::time_point{} + 100s;
  Coalescer eager(300ms, true);
  EXPECT_EQ(Clock::time_point::min(), eager.quiet_from());  // nothing seen yet
  eager.changed(t0);
  EXPECT_EQ(Clock::time_point::max(), eager.quiet_from());  // a batch is due
  eager.flushed(t0);
  eager.changed(t0 + 100ms);
  eager.flushed(t0 + 300ms);
  // A quiet spell counts from the last change, and must be longer than the latency.
  EXPECT_GT(eager.quiet_from(), t0 + 400ms);
  EXPECT_LE(eager.quiet_from(), t0 + 401ms);

  Coalescer deferred(300ms, false);
  EXPECT_EQ(Clock::time_point::max(), deferred.quiet_from());  // never at once
  Coalescer immediate(0ms, false);
  immediate.changed(t0);
  immediate.flushed(t0);
  EXPECT_EQ(Clock::time_point::min(), immediate.quiet_from());  // always at once
}

TEST(MountTable, ParsesMountInfoLinesAndTheirEscapes) {
  MountInfoLine mount;
  ASSERT_TRUE(parse_mountinfo_line(
      "36 35 98:3 /sub\\134dir /mnt/my\\040disk rw,noatime - ext4 /dev/sda1 rw", mount));
  EXPECT_EQ(36, mount.id);
  EXPECT_EQ(makedev(98, 3), mount.device);
  EXPECT_EQ("/sub\\dir", mount.root);
  EXPECT_EQ("/mnt/my disk", mount.point);
  ASSERT_TRUE(parse_mountinfo_line("1 0 0:1 / /a\\9x\\04 rw", mount));
  EXPECT_EQ("/a\\9x\\04", mount.point);  // not escapes: left as they are
  for (const char *malformed :
       {"garbage", "12 1 0:1 /", "x 1 0:1 / /m rw", "12 1 01 / /m rw", "12 1 0:x / /m rw", ""}) {
    SCOPED_TRACE(malformed);
    EXPECT_FALSE(parse_mountinfo_line(malformed, mount));
  }
}

// The kernel hands a freed mount id to the next mount at once: between two
// reads, a mount under a known id is still told when anything else of it
// differs, and so is the one it replaced.
TEST(MountTable, AMountUnderAnIdFreedSinceTheLastReadIsTold) {
  struct Case {
    const char *before, *after;
    std::vector<std::string> mounted, unmounted;
  };
  const Case cases[] = {
      {"40 1 0:50 / /t/a rw", "40 1 0:50 / /t/a rw", {}, {}},
      {"40 1 0:50 / /t/a rw", "40 1 0:50 / /t/b rw", {"/t/b"}, {"/t/a"}},   // moved or rebound
      {"40 1 0:50 / /t/a rw", "40 1 0:51 / /t/a rw", {"/t/a"}, {"/t/a"}},   // a new file system
      {"40 1 0:50 / /t/a rw", "40 1 0:50 /d /t/a rw", {"/t/a"}, {"/t/a"}},  // another folder bound
      {"40 1 0:50 / /t/a rw", "", {}, {"/t/a"}},
      {"", "40 1 0:50 / /t/a rw", {"/t/a"}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.before) + " -> " + c.after);
    const int fd = memfd_create("mountinfo", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto table_is = [fd](const std::string &line) {
      const std::string text = "1 0 8:1 / / rw\n" + line + (line.empty() ? "" : "\n");
      return ftruncate(fd, 0) == 0 &&
             pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
    };
    MountTable table;
    ASSERT_TRUE(table_is(c.before));
    table.read(fd);
    ASSERT_TRUE(table_is(c.after));
    table.read(fd);
    EXPECT_EQ(c.mounted, table.mounted());
    EXPECT_EQ(c.unmounted, table.unmounted());
    close(fd);
  }
}

// The root folder's own file system is mounted somewhere this process sees.
TEST(MountTable, FindsWhereADeviceIsMounted) {
  struct stat root;
  ASSERT_EQ(0, stat("/", &root));
  const std::string point = mount_point_of(root.st_dev);
  ASSERT_FALSE(point.empty());
  struct stat there;
  ASSERT_EQ(0, stat(point.c_str(), &there));
  EXPECT_EQ(root.st_dev, there.st_dev);
  EXPECT_EQ("", mount_point_of(makedev(4095, 4095)));
}

TEST(ItemHistory, CarriesChangesNotTypesOrNotesWithinItsBounds) {
  constexpr FSEventStreamEventFlags kFile = kFSEventStreamEventFlagItemIsFile;
  constexpr FSEventStreamEventFlags kCreated = kFSEventStreamEventFlagItemCreated;
  constexpr FSEventStreamEventFlags kRenamed = kFSEventStreamEventFlagItemRenamed;
  ItemHistory history;
  const auto t0 = ItemHistory::Clock::now();
  EXPECT_EQ(kCreated | kFile, history.accumulate("/a", kCreated | kFile, t0));
  // The type is the event's own; what happened carries over.
  EXPECT_EQ(kCreated | kRenamed | kFSEventStreamEventFlagItemIsDir,
            history.accumulate("/a", kRenamed | kFSEventStreamEventFlagItemIsDir, t0));
  // Notes neither carry nor take.
  EXPECT_EQ(kFSEventStreamEventFlagMustScanSubDirs,
            history.accumulate("/a", kFSEventStreamEventFlagMustScanSubDirs, t0));
  // Forgotten once older than kKept.
  EXPECT_EQ(kRenamed | kFile,
            history.accumulate("/a", kRenamed | kFile, t0 + ItemHistory::kKept * 2));
  // At most kMaxPaths: the least recently changed go first.
  const auto t1 = t0 + ItemHistory::kKept * 2;
  for (std::size_t i = 0; i < ItemHistory::kMaxPaths + 10; ++i)
    history.accumulate("/f" + std::to_string(i), kCreated, t1);
  EXPECT_EQ(ItemHistory::kMaxPaths, history.size());
  EXPECT_EQ(kRenamed, history.accumulate("/f0", kRenamed, t1));
  EXPECT_EQ(kCreated | kRenamed, history.accumulate("/f20", kRenamed, t1));
}

TEST(ItemInodes, RemembersWhatItLearntUntilThePathMovesOn) {
  ItemInodes inodes;
  inodes.learn("/r/a", 11);
  inodes.learn("/r/d/x", 12);
  inodes.learn("/r/dx", 13);
  inodes.learn("/r/b", 0);  // nothing learnt
  EXPECT_EQ(11u, inodes.recall("/r/a"));
  EXPECT_EQ(0u, inodes.recall("/r/b"));
  inodes.forget("/r/a");
  EXPECT_EQ(0u, inodes.recall("/r/a"));
  // A folder moved: the paths below it, not its neighbours' with the same prefix.
  inodes.forget_below("/r/d");
  EXPECT_EQ(0u, inodes.recall("/r/d/x"));
  EXPECT_EQ(13u, inodes.recall("/r/dx"));
  for (std::uint64_t i = 1; i <= ItemInodes::kMaxPaths; ++i)
    inodes.learn("/n" + std::to_string(i), i);
  EXPECT_EQ(0u, inodes.recall("/r/dx")) << "the one learnt longest ago goes first";
  EXPECT_EQ(ItemInodes::kMaxPaths, inodes.recall("/n" + std::to_string(ItemInodes::kMaxPaths)));
}

// A removal's inode is the one learnt at the item's creation, unless what
// came between may have moved the item unseen: a note of lost events (or a
// mount) at or above it. A note about another folder keeps it.
TEST(Gathering, ANoteForgetsTheInodesAtOrBelowItsFolderOnly) {
  constexpr FSEventStreamEventFlags kLost =
      kFSEventStreamEventFlagMustScanSubDirs | kFSEventStreamEventFlagUserDropped;
  const struct {
    const char *noted;  // relative to the root; "" is the root itself
    bool file_kept, nested_kept;
  } cases[] = {{"other", true, true}, {"sub", true, false}, {"", false, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.noted);
    TempDir dir;
    const RootPaths root{dir.path(), dir.path() + "/", {}};
    Gathering gathering({root.prefix}, 1000, true, Coalescer(std::chrono::milliseconds(10), false));
    dir.make_file("file");
    dir.make_file("sub/nested");
    struct stat file_st, nested_st;
    ASSERT_EQ(0, stat((dir / "file").c_str(), &file_st));
    ASSERT_EQ(0, stat((dir / "sub/nested").c_str(), &nested_st));
    gathering.item_changed(root, "", "file", kFSEventStreamEventFlagItemCreated, false);
    gathering.item_changed(root, "sub", "nested", kFSEventStreamEventFlagItemCreated, false);
    gathering.note(root.prefix, c.noted, kLost);
    ItemSet delivered({root.prefix}, 1000);
    gathering.move_items_into(delivered);
    delivered.take();
    gathering.handed_over(Coalescer::Clock::now());
    ASSERT_EQ(0, unlink((dir / "file").c_str()));
    ASSERT_EQ(0, unlink((dir / "sub/nested").c_str()));
    gathering.item_changed(root, "", "file", kFSEventStreamEventFlagItemRemoved, false);
    gathering.item_changed(root, "sub", "nested", kFSEventStreamEventFlagItemRemoved, false);
    gathering.move_items_into(delivered);
    std::map<std::string, std::uint64_t> inodes;
    for (const ChangeEvent &e : delivered.take()) inodes[e.path] = e.inode;
    EXPECT_EQ(inodes.at(dir / "file"), c.file_kept ? file_st.st_ino : 0);
    EXPECT_EQ(inodes.at(dir / "sub/nested"), c.nested_kept ? nested_st.st_ino : 0);
  }
}

// A file-level stream delivers items alone: a folder's change, which names
// none, is not held for a delivery that would never come.
TEST(Gathering, AFileLevelStreamHoldsNoFolderChanges) {
  Gathering gathering({"/r/"}, 1000, true, Coalescer(std::chrono::milliseconds(10), false));
  gathering.folder_changed("/r/", "sub", 0);
  EXPECT_FALSE(gathering.coalescer().pending());
  ChangeSet folders({"/r/"}, 1000);
  gathering.move_folders_into(folders);
  EXPECT_TRUE(folders.take().empty());
}

}  // namespace
}  // namespace platform::fsevents
