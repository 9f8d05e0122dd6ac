// Dispatch of synthetic batches, handed to a stream's callback as the
// platform hands them: filters, normalization, routing by folder.
#include <platform/control.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "plugin_support.h"

namespace {

using Deliveries = std::vector<Delivery>;

// One event's flag word under one system version. The name becomes part of the test's name, so it
// must be unique and hold only letters, digits and underscores.
struct FilterCase {
  std::string name;
  long major, minor, patch;  // a negative major makes the version unreadable
  FSEventStreamEventFlags flags;
  bool delivered;
};
void PrintTo(const FilterCase &c, std::ostream *os) { *os << c.name; }

class Filters : public SubscriptionTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(Filters, DropOnlyTheTwoWholeFlagWords) {
  const FilterCase &c = GetParam();
  subscribe("a", "a");
  platform_set_system_version(c.major, c.minor, c.patch);
  deliver_batch(covering_stream(subs[0]), {{folder("a"), c.flags}});
  EXPECT_EQ(log, (c.delivered ? Deliveries{{"a", folder("a")}} : Deliveries{}));
}

// Each dropped word is compared whole, not bit by bit: 0x00020403 is 0x00020401 with one more bit
// and gets through, as does 0x00400100 beside 0x00400000. The first word is dropped on 10.12 as
// well as 10.15, the second only from 10.13 on. Version 11.0 is there because its minor number, 0,
// is below 13, so a check of the minor number alone would fail.
INSTANTIATE_TEST_SUITE_P(
    FlagWords, Filters,
    ::testing::Values(FilterCase{"DirMetaRescanDropped", 10, 15, 0, 0x00020401, false},
                      FilterCase{"DirMetaDelivered", 10, 15, 0, 0x00020400, true},
                      FilterCase{"DirMetaRescanDroppedBefore1013", 10, 12, 0, 0x00020401, false},
                      FilterCase{"DirMetaRescanUserDroppedDelivered", 10, 15, 0, 0x00020403, true},
                      FilterCase{"NoFlagsDelivered", 10, 15, 0, 0, true},
                      FilterCase{"ClonedDroppedOn1013", 10, 13, 0, 0x00400000, false},
                      FilterCase{"ClonedDroppedOn11", 11, 0, 0, 0x00400000, false},
                      FilterCase{"ClonedCreatedDeliveredOn1013", 10, 13, 0, 0x00400100, true},
                      FilterCase{"ClonedDeliveredOn1012", 10, 12, 6, 0x00400000, true},
                      FilterCase{"ClonedCreatedDeliveredOn1012", 10, 12, 6, 0x00400100, true},
                      FilterCase{"ClonedDeliveredWhenVersionUnreadable", -1, 0, 0, 0x00400000,
                                 true}),
    [](const auto &info) { return info.param.name; });

TEST_F(SubscriptionTest, EmptyBatchDeliversNothing) {
  subscribe("a", "a");
  // With a count of 0 the arrays may be null, so the callback must not read them before it looks
  // at the count.
  plugin().fseventstream_callback(nullptr, covering_stream(subs[0]), 0, nullptr, nullptr, nullptr);
  deliver_batch(covering_stream(subs[0]), {});
  EXPECT_EQ(log, Deliveries{});
}

TEST_F(SubscriptionTest, RoutesEachEventToExactlyItsFolder) {
  subscribe("top", "");
  subscribe("a1", "a");
  subscribe("a2", "a");
  subscribe("ab", "a/b");
  subscribe("c", "c");
  // One batch goes to one stream, so the test means something only if the first and last
  // subscriptions share it.
  ASSERT_EQ(covering_stream(subs[0]), covering_stream(subs[4]));
  deliver_batch(covering_stream(subs[0]), {{folder("a/b"), kFSEventStreamEventFlagItemCreated},
                                           {folder("nowhere"), 0},
                                           {folder("a"), kFSEventStreamEventFlagItemRemoved},
                                           {folder(""), kFSEventStreamEventFlagItemModified}});
  // The log keeps the order of the batch, and within one folder the order of subscribing, so a1
  // comes before a2. An ordinary event for a/b reaches neither a nor top above it, and the events
  // for "nowhere" and the silence of c show that nothing is handed out by default.
  EXPECT_EQ(
      log,
      (Deliveries{
          {"ab", folder("a/b")}, {"a1", folder("a")}, {"a2", folder("a")}, {"top", folder("")}}));
}

TEST_F(SubscriptionTest, MatchesFoldersWithoutLetterCaseAndDeliversThePathAsReported) {
  subscribe("music", "me/Music");
  const std::string reported = dir.path() + "/ME/music";
  // The same folder is reported with and without its final slash. Both spellings must find the
  // subscription, and the client gets each one unchanged, not the spelling it subscribed with.
  deliver_batch(covering_stream(subs[0]), {{reported + "/", 0}, {reported, 0}});
  EXPECT_EQ(log, (Deliveries{{"music", reported + "/"}, {"music", reported}}));
}

TEST_F(SubscriptionTest, NormalizesDecomposedEventPathsToComposedForm) {
  subscribe("cafe", "caf\xC3\xA9");  // composed é
  // Here the accent is a separate character (CC 81) after a plain "e", while the subscription
  // holds the single character C3 A9. Without normalization the bytes differ and the lookup would
  // miss; the path delivered is the composed one too.
  deliver_batch(covering_stream(subs[0]), {{dir.path() + "/cafe\xCC\x81/", 0}});
  EXPECT_EQ(log, (Deliveries{{"cafe", folder("caf\xC3\xA9")}}));
}

// "dying" is freed by the first one's callback, in the middle of the delivery.
TEST_F(SubscriptionTest, SkipsChildrenWithoutClientValueOrFreedDuringTheDelivery) {
  subscribe("first", "a");
  void *no_value = subscribe("no-value", "a");
  // Sets a callback but a null client value, whereas the next subscription never has a callback
  // set at all. Both must be passed over without ending the delivery to those after them.
  subscription_setcallback(no_value, record_delivery, nullptr);
  void *never_called_back = subscription_new();
  subscription_setpath(never_called_back, existing_folder_id(dir.make_folder("a")));
  subs.push_back(never_called_back);
  void *dying = subscribe("dying", "a");
  subscribe("last", "a");
  // Runs while the batch is still being delivered, so the list of subscribers changes under the
  // loop that walks it. Setting dying to null keeps a second call from freeing it twice, and lets
  // the last check tell that the action ran.
  client("first").action = [&](const char *) {
    if (dying) unsubscribe(dying);
    dying = nullptr;
  };
  deliver_batch(covering_stream(subs[0]), {{folder("a"), 0}});
  EXPECT_EQ(log, (Deliveries{{"first", folder("a")}, {"last", folder("a")}}));
  EXPECT_EQ(dying, nullptr) << "the first callback never ran";
}

TEST_F(SubscriptionTest, SkipsEventsThatCannotBeKeyed) {
  subscribe("a", "a");
  const std::string too_long = dir.path() + "/" + std::string(3000, 'x');
  std::string no_room = dir.path() + "/";
  // Pads the path to exactly 2047 bytes with no final slash. The key needs that slash and a
  // terminator, 2049 bytes in all, one more than its 2048-byte buffer holds.
  no_room += std::string(2047 - no_room.size(), 'y');
  ASSERT_EQ(no_room.size(), 2047u);
  // The good event stands between bad ones, so a delivery that stopped at the first bad path,
  // instead of skipping it, would leave the log empty.
  deliver_batch(covering_stream(subs[0]), {{too_long, 0}, {no_room, 0}, {folder("a"), 0}, {"", 0}});
  EXPECT_EQ(log, (Deliveries{{"a", folder("a")}}));
}

// Rescan events name only the top of the tree that changed: every folder
// watched below it hears of it too, each with its own path.
struct RescanCase {
  std::string name;
  std::string event_folder;
  FSEventStreamEventFlags flags;
  std::vector<std::string> clients;  // in delivery order
};
void PrintTo(const RescanCase &c, std::ostream *os) { *os << c.name; }

class Rescan : public SubscriptionTest, public ::testing::WithParamInterface<RescanCase> {};

TEST_P(Rescan, ReachesTheFoldersInsideTheEventFolder) {
  const RescanCase &c = GetParam();
  // "ab" begins with the same letter as "a" but is its sibling, so it catches a match on the bare
  // prefix that ignores where a folder name ends. Each client is named after its folder, except
  // that the empty one is called "top".
  for (const char *f : {"", "a", "a/b", "a/b/c", "ab", "d"}) subscribe(f[0] ? f : "top", f);
  const std::string reported =
      c.event_folder.empty() ? dir.path() : dir.path() + "/" + c.event_folder;
  deliver_batch(covering_stream(subs[0]), {{reported, c.flags}});
  Deliveries expected;
  std::vector<std::string> received;
  for (const Delivery &d : log) received.push_back(d.client);
  // The folders below come in no particular order; the event's own first.
  ASSERT_EQ(log.size(), c.clients.size());
  // Only when the event's own folder is subscribed does the wanted list start with it. That
  // delivery must come first and carry the path as reported, without a final slash.
  if (!c.clients.empty() && c.clients[0] == (c.event_folder.empty() ? "top" : c.event_folder)) {
    EXPECT_EQ(log[0].path, reported);
  }
  std::sort(received.begin(), received.end());
  std::vector<std::string> wanted = c.clients;
  std::sort(wanted.begin(), wanted.end());
  EXPECT_EQ(received, wanted);
  // Starts at 1 because the first entry was checked above against the reported spelling. The
  // others carry their own folder's path, which ends in a slash.
  for (size_t i = 1; i < log.size(); ++i)
    EXPECT_EQ(log[i].path, folder(log[i].client == "top" ? "" : log[i].client));
}

// For "a/x" nobody is called: it has no subscription and none below it, and the watched parent "a"
// doesn't count. The word 0x00020401 contains the must-scan bit and still reaches nobody, so the
// filter wins over the rescan.
INSTANTIATE_TEST_SUITE_P(
    Flags, Rescan,
    ::testing::Values(
        RescanCase{"OrdinaryEventStaysExact", "a", kFSEventStreamEventFlagItemCreated, {"a"}},
        RescanCase{
            "MustScanSubDirs", "a", kFSEventStreamEventFlagMustScanSubDirs, {"a", "a/b", "a/b/c"}},
        RescanCase{"MustScanSubDirsWithOtherBits",
                   "a/b",
                   kFSEventStreamEventFlagMustScanSubDirs | kFSEventStreamEventFlagUserDropped,
                   {"a/b", "a/b/c"}},
        RescanCase{"RootChanged",
                   "",
                   kFSEventStreamEventFlagRootChanged,
                   {"top", "a", "a/b", "a/b/c", "ab", "d"}},
        RescanCase{"UnwatchedEventFolder", "a/x", kFSEventStreamEventFlagMustScanSubDirs, {}},
        RescanCase{"DroppedWordStaysDropped", "a", 0x00020401, {}}),
    [](const auto &info) { return info.param.name; });

TEST_F(SubscriptionTest, RescanReachesAnUnwatchedEventFolderChildren) {
  subscribe("top", "");
  subscribe("x", "a/x");
  subscribe("y", "a/y/z");
  // The event names "A" in the other letter case, and no subscription holds that folder. The
  // search must still reach "a/y/z", whose parent "a/y" isn't watched either, while "top", which
  // lies above the event, hears nothing.
  deliver_batch(covering_stream(subs[0]),
                {{dir.path() + "/A", kFSEventStreamEventFlagMustScanSubDirs}});
  ASSERT_EQ(log.size(), 2u);
  // Sorted by client because the folders below an event come in no fixed order.
  std::sort(log.begin(), log.end(), [](auto &l, auto &r) { return l.client < r.client; });
  EXPECT_EQ(log, (Deliveries{{"x", folder("a/x")}, {"y", folder("a/y/z")}}));
}

}  // namespace
