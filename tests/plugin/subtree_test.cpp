// Whole-tree subscriptions ("setrecursive"): routing by the folders above an
// event's, sharing streams with folder subscriptions, switching the mode, and
// clients that free subscriptions from inside their callback.
#include <platform/control.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "plugin_support.h"

namespace {

using Deliveries = std::vector<Delivery>;

// "é" and "ñ", composed and decomposed.
const std::string kEAcuteNfc = "\xc3\xa9", kEAcuteNfd = "e\xcc\x81";
const std::string kNTildeNfc = "\xc3\xb1", kNTildeNfd = "n\xcc\x83";

// Counts the subscriptions a stream's table holds for one folder. The key is made by the plugin's
// own dirsentry_hashsym_forpath, so the lookup follows the same rules for names as the plugin. A
// folder with no entry counts as 0, the same as an empty list would.
long list_size(host_hashtab *table, const std::string &folder) {
  void *list = nullptr;
  if (hashtab_lookup(table, plugin().dirsentry_hashsym_forpath(folder.c_str(), 1), &list) != 0)
    return 0;
  return linklist_getsize(static_cast<host_linklist *>(list));
}

// One event and the deliveries it must cause. The test turns each relative folder into a full path
// with folder(). For a rescan, a client below the event's folder expects its own folder here, not
// the event's.
struct RouteCase {
  std::string name;
  std::string event;  // relative folder, as the platform reports it
  FSEventStreamEventFlags flags;
  std::vector<std::pair<std::string, std::string>> expected;  // client, relative folder
  bool in_order;  // deliveries below a rescan come in the table's order
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in a failure, in
// place of the raw bytes of the struct.
void PrintTo(const RouteCase &c, std::ostream *os) { *os << c.name; }

class Routing : public SubscriptionTest, public ::testing::WithParamInterface<RouteCase> {};

// One tree of nested whole-tree (T...) and folder subscribers, on folders
// named in either Unicode form and in another letter case than events use.
TEST_P(Routing, ReachesTheTreesAboveTheEventAndTheFolderItself) {
  // The subscription on the top folder has to come first, so that its stream covers all the later
  // ones. A narrower one made first would keep a stream of its own, and events sent through the
  // stream of subs[0] would miss it.
  const RouteCase &c = GetParam();
  subscribe("T", "", true);
  subscribe("Ta", "a", true);
  subscribe("a", "a");
  subscribe("abc", "a/b/c");
  subscribe("TCase", "Case", true);
  subscribe("Te", kEAcuteNfd, true);
  subscribe("n", kNTildeNfd);
  // An ASSERT, as the batch below goes through a single stream and its result means nothing if the
  // subscriptions are spread over several.
  ASSERT_EQ(hashtab_getsize(m.dirsentry_registry()), 1) << "one stream for all";
  deliver_batch(covering_stream(subs[0]), {{folder(c.event), c.flags}});
  Deliveries expected;
  for (const auto &[client, relative] : c.expected) expected.push_back({client, folder(relative)});
  Deliveries got = log;
  // Sorting by client alone gives a definite order, because no client appears twice in the case
  // that is compared this way.
  if (!c.in_order) {
    auto by_client = [](const Delivery &x, const Delivery &y) { return x.client < y.client; };
    std::sort(got.begin(), got.end(), by_client);
    std::sort(expected.begin(), expected.end(), by_client);
  }
  EXPECT_EQ(got, expected);
}

// In the plain cases a folder subscription hears only its own folder: "a/b" reaches Ta and T but
// not "a" or "abc". A rescan also goes down: for "a/b", Ta and T get "a/b", while abc, which lies
// below, gets "a/b/c". The client "a" lies above and hears nothing. Expected paths use the
// composed names even where the subscription or the event used the decomposed ones, but keep the
// event's letter case.
INSTANTIATE_TEST_SUITE_P(
    Cases, Routing,
    ::testing::Values(
        RouteCase{"Top", "", 0, {{"T", ""}}, true},
        RouteCase{"FolderFirstThenTreesDeepestFirst",
                  "a",
                  0,
                  {{"a", "a"}, {"Ta", "a"}, {"T", "a"}},
                  true},
        RouteCase{
            "DeepFolder", "a/b/c", 0, {{"abc", "a/b/c"}, {"Ta", "a/b/c"}, {"T", "a/b/c"}}, true},
        RouteCase{"BetweenSubscriptions", "a/b", 0, {{"Ta", "a/b"}, {"T", "a/b"}}, true},
        RouteCase{"NoSubscriptionOfItsOwn", "z/y", 0, {{"T", "z/y"}}, true},
        RouteCase{"OtherLetterCase", "CASE/x", 0, {{"TCase", "CASE/x"}, {"T", "CASE/x"}}, true},
        RouteCase{"ComposedEventDecomposedFolder",
                  kEAcuteNfc + "/x",
                  0,
                  {{"Te", kEAcuteNfc + "/x"}, {"T", kEAcuteNfc + "/x"}},
                  true},
        RouteCase{"DecomposedEventIsDeliveredComposed",
                  kEAcuteNfd + "/x",
                  0,
                  {{"Te", kEAcuteNfc + "/x"}, {"T", kEAcuteNfc + "/x"}},
                  true},
        RouteCase{"FolderSubscriptionOnADecomposedName",
                  kNTildeNfc,
                  0,
                  {{"n", kNTildeNfc}, {"T", kNTildeNfc}},
                  true},
        RouteCase{"RescanInsideTheTree",
                  "a/b",
                  kFSEventStreamEventFlagMustScanSubDirs,
                  {{"Ta", "a/b"}, {"T", "a/b"}, {"abc", "a/b/c"}},
                  true},
        RouteCase{"RescanOfTheTopReachesEveryFolderBelowComposed",
                  "",
                  kFSEventStreamEventFlagMustScanSubDirs,
                  {{"T", ""},
                   {"a", "a"},
                   {"abc", "a/b/c"},
                   {"n", kNTildeNfc},
                   {"Ta", "a"},
                   {"TCase", "Case"},
                   {"Te", kEAcuteNfc}},
                  false}),
    [](const auto &info) { return info.param.name; });

// The stream belongs to whoever still uses it, not to the subscription that caused it. First the
// tree subscription goes and the folder one stays, then the other way round; only when the last
// one goes do the stream and its registry entry go too.
TEST_F(SubscriptionTest, TreeAndFolderSubscriptionsShareAStreamAndOutliveEachOther) {
  const long streams = platform_live_stream_count();
  void *tree = subscribe("tree", "a", true);
  void *inner = subscribe("inner", "a/b/c");
  EXPECT_EQ(platform_live_stream_count(), streams + 1);
  EXPECT_EQ(covering_stream(inner), covering_stream(tree));
  unsubscribe(tree);
  EXPECT_EQ(platform_live_stream_count(), streams + 1);
  // The stream still reports events from "a" down, but with the tree subscription gone nobody is
  // left to hear "a/b". Only "a/b/c" is logged.
  deliver_batch(covering_stream(inner), {{folder("a/b/c"), 0}, {folder("a/b"), 0}});
  EXPECT_EQ(log, (Deliveries{{"inner", folder("a/b/c")}}));

  log.clear();
  void *again = subscribe("again", "a", true);
  unsubscribe(inner);
  EXPECT_EQ(platform_live_stream_count(), streams + 1);
  deliver_batch(covering_stream(again), {{folder("a/b/c"), 0}});
  EXPECT_EQ(log, (Deliveries{{"again", folder("a/b/c")}}));
  unsubscribe(again);
  EXPECT_EQ(platform_live_stream_count(), streams);
  EXPECT_EQ(hashtab_getsize(m.dirsentry_registry()), 0);
}

// A tree subscription around an already watched folder makes its own stream;
// each hears an event once, through its own stream.
TEST_F(SubscriptionTest, TreeAroundAWatchedFolderHearsItsEventsOnce) {
  // The order matters: the stream made for "a/b" doesn't reach up to "a", so the later tree
  // subscription can't share it.
  void *inner = subscribe("inner", "a/b");
  void *tree = subscribe("tree", "a", true);
  ASSERT_NE(covering_stream(inner), covering_stream(tree));
  // The same change is handed to both streams in turn. Two log entries show that neither stream
  // also serves the other's client; otherwise one of them would appear twice.
  deliver_batch(covering_stream(inner), {{folder("a/b"), 0}});
  deliver_batch(covering_stream(tree), {{folder("a/b"), 0}});
  EXPECT_EQ(log, (Deliveries{{"inner", folder("a/b")}, {"tree", folder("a/b")}}));
}

// A stream keeps folder subscriptions in its children table and whole-tree ones in its trees
// table. A mode change has to move the subscription from one to the other without stopping the
// stream.
TEST_F(SubscriptionTest, ModeChangesKeepTheStreamAndTakeEffectAtOnce) {
  const long streams = platform_live_stream_count();
  void *sub = subscribe("s", "a");
  fseventstream *stream = covering_stream(sub);
  // The two events tell the modes apart: a folder subscription on "a" hears just the first, a tree
  // subscription hears both.
  const std::vector<BatchEvent> batch = {{folder("a"), 0}, {folder("a/below"), 0}};

  subscription_setrecursive(sub, true);
  EXPECT_EQ(covering_stream(sub), stream);
  subscription_setrecursive(sub, true);  // twice: no change
  // One entry after two calls: the second call must not list the subscription again, or it would
  // hear each event twice.
  EXPECT_EQ(list_size(stream->trees, folder("a")), 1);
  EXPECT_EQ(hashtab_getsize(stream->children), 0);
  deliver_batch(stream, batch);
  EXPECT_EQ(log, (Deliveries{{"s", folder("a")}, {"s", folder("a/below")}}));

  log.clear();
  subscription_setrecursive(sub, false);
  EXPECT_EQ(covering_stream(sub), stream);
  // The table itself is empty, so the folder's entry goes along with the last subscription in its
  // list.
  EXPECT_EQ(hashtab_getsize(stream->trees), 0);
  deliver_batch(stream, batch);
  EXPECT_EQ(log, (Deliveries{{"s", folder("a")}}));
  EXPECT_EQ(platform_live_stream_count(), streams + 1) << "no stream made or stopped";

  // A second "setpath" keeps the mode.
  log.clear();
  subscription_setrecursive(sub, true);
  // The folder must exist before its id can be asked for.
  dir.make_folder("b");
  subscription_setpath(sub, existing_folder_id(folder("b")));
  deliver_batch(covering_stream(sub), {{folder("b/below"), 0}});
  EXPECT_EQ(log, (Deliveries{{"s", folder("b/below")}}));
  // The count is unchanged after the move to "b", so no stream is left behind for "a".
  EXPECT_EQ(platform_live_stream_count(), streams + 1);
}

// Without a folder there is no stream and no table, so setrecursive can only record the mode in
// the subtree field. Such a subscription must still free without an error.
TEST_F(SubscriptionTest, ModeChosenBeforeSetpathAndWithoutAFolder) {
  void *unset = subscription_new();
  subscription_setrecursive(unset, true);  // nothing to move yet
  EXPECT_EQ(static_cast<dirsentry *>(unset)->subtree, 1);
  EXPECT_EQ(object_free(unset), 0);
  void *tree = subscribe("tree", "a", true);
  // The new subscription goes straight into the trees table and leaves nothing in children.
  EXPECT_EQ(list_size(covering_stream(tree)->trees, folder("a")), 1);
  EXPECT_EQ(hashtab_getsize(covering_stream(tree)->children), 0);
}

// Switching inside the callback: the event being delivered reaches the
// client once, whichever table it is in when the walk comes by.
TEST_F(SubscriptionTest, ModeSwitchedDuringItsOwnDeliveryHearsTheEventOnce) {
  // Both clients watch the same folder in opposite modes, and each switches to the other's mode
  // when called.
  void *to_tree = subscribe("to-tree", "a");
  void *to_folder = subscribe("to-folder", "a", true);
  client("to-tree").action = [to_tree](const char *) { subscription_setrecursive(to_tree, true); };
  client("to-folder").action = [to_folder](const char *) {
    subscription_setrecursive(to_folder, false);
  };
  // For "a", to-tree is called as a folder subscriber and moves into the trees, which the walk
  // visits next; it must not be called again there. Then to-folder is called and moves the other
  // way. For "a/x", to-tree is now a tree subscriber and hears it, while to-folder no longer does.
  deliver_batch(covering_stream(to_tree), {{folder("a"), 0}, {folder("a/x"), 0}});
  EXPECT_EQ(log,
            (Deliveries{
                {"to-tree", folder("a")}, {"to-folder", folder("a")}, {"to-tree", folder("a/x")}}));
}

TEST_F(SubscriptionTest, FlagCallbackGetsEachEventsFlagWord) {
  struct Seen {
    std::vector<std::pair<std::string, FSEventStreamEventFlags>> events;
  } seen;
  // The lambda captures nothing, so it converts to a plain function pointer; the place to record
  // comes in through arg.
  dirsentry_flagfn record = [](void *arg, const char *path, FSEventStreamEventFlags flags) {
    static_cast<Seen *>(arg)->events.emplace_back(path, flags);
  };
  void *tree = subscribe("tree", "t", true);
  // This replaces the callback that subscribe() set, so this client's deliveries land in seen and
  // not in log.
  subscription_setflagcallback(tree, record, &seen);
  void *below = subscribe("below", "t/u/v");
  subscription_setflagcallback(below, record, &seen);
  subscribe("plain", "t/u/v");
  // Two bits together show that the whole flag word is passed on, not just the rescan bit.
  constexpr FSEventStreamEventFlags kDropped =
      kFSEventStreamEventFlagMustScanSubDirs | kFSEventStreamEventFlagKernelDropped;
  deliver_batch(covering_stream(tree), {{folder("t/u"), 0},
                                        {folder("t"), kDropped},
                                        {folder("t"), kFSEventStreamEventFlagRootChanged}});
  using Seen_ = std::vector<std::pair<std::string, FSEventStreamEventFlags>>;
  // The first event reaches the tree alone, because "t/u" is not the folder "t/u/v". Both the
  // dropped-events word and RootChanged act as rescans: the tree gets "t", then the folder below
  // gets its own path with the same flags.
  EXPECT_EQ(seen.events, (Seen_{{folder("t/u"), 0},
                                {folder("t"), kDropped},
                                {folder("t/u/v"), kDropped},
                                {folder("t"), kFSEventStreamEventFlagRootChanged},
                                {folder("t/u/v"), kFSEventStreamEventFlagRootChanged}}));
  // Two entries for three events: the plain client hears the two rescans but not the change in
  // "t/u".
  EXPECT_EQ(log, (Deliveries{{"plain", folder("t/u/v")}, {"plain", folder("t/u/v")}}))
      << "the plain callback still gets paths alone";
  // The last of the two callback methods counts.
  seen.events.clear();
  subscription_setcallback(tree, record_delivery, &client("tree"));
  deliver_batch(covering_stream(tree), {{folder("t"), 0}});
  EXPECT_TRUE(seen.events.empty());
  EXPECT_EQ(log.back(), (Delivery{"tree", folder("t")}));
}

// Linux names need not be UTF-8; the platform then gives no path. A tree
// subscriber is told to look again rather than left unaware.
TEST_F(SubscriptionTest, AChangeWithoutAPathIsARescanForEveryTree) {
  struct Seen {
    std::vector<std::pair<std::string, FSEventStreamEventFlags>> events;
  } seen;
  void *tree = subscribe("tree", "t", true);
  subscription_setflagcallback(
      tree,
      [](void *arg, const char *path, FSEventStreamEventFlags flags) {
        static_cast<Seen *>(arg)->events.emplace_back(path, flags);
      },
      &seen);
  subscribe("inner", "t/u", true);
  subscribe("folder", "t/u");
  // The byte 0xff can't occur in UTF-8, so no path string can be made from this name.
  deliver_batch(covering_stream(tree), {{folder("t/u/raw\xff"), 0}});
  using Seen_ = std::vector<std::pair<std::string, FSEventStreamEventFlags>>;
  // The event carried no flags, yet the tree gets its own folder with MustScanSubDirs. The inner
  // tree is told the same way about "t/u", and the plain folder subscription there hears nothing.
  EXPECT_EQ(seen.events, (Seen_{{folder("t"), kFSEventStreamEventFlagMustScanSubDirs}}));
  EXPECT_EQ(log, (Deliveries{{"inner", folder("t/u")}}));
}

TEST_F(SubscriptionTest, TreeClientsFreeingSubscriptionsDuringDelivery) {
  const long streams = platform_live_stream_count();
  // The outermost comes first so that all three share one stream and one delivery walk.
  void *top = subscribe("top", "", true);
  void *mid = subscribe("mid", "a", true);
  subscribe("deep", "a/b", true);
  // The deepest is called first: it frees the next one the walk would reach.
  client("deep").action = [this, mid](const char *) {
    // By now the walk has yet to reach mid, so it must notice that mid is gone. The log for
    // "a/b/c" goes from deep straight to top.
    unsubscribe(mid);
    // The second event calls deep again, and mid must not be freed twice.
    client("deep").action = nullptr;
  };
  // The client frees itself while its own callback runs, so the delivery must not touch the
  // subscription after the call returns. It misses the second event.
  client("top").action = [this, top](const char *) { unsubscribe(top); };
  deliver_batch(covering_stream(top), {{folder("a/b/c"), 0}, {folder("a/b"), 0}});
  EXPECT_EQ(
      log,
      (Deliveries{{"deep", folder("a/b/c")}, {"top", folder("a/b/c")}, {"deep", folder("a/b")}}));
  // The last one frees itself during a rescan: the stream goes after the batch.
  client("deep").action = [this](const char *) { unsubscribe(subs.back()); };
  deliver_batch(covering_stream(subs.back()),
                {{folder(""), kFSEventStreamEventFlagMustScanSubDirs}, {folder("a/b"), 0}});
  EXPECT_EQ(log.back(), (Delivery{"deep", folder("a/b")}));
  // Three deliveries from the first batch and one from the rescan. A fifth would mean that "a/b"
  // still reached the subscription freed during the event before it.
  EXPECT_EQ(log.size(), 4u);
  EXPECT_EQ(platform_live_stream_count(), streams);
  EXPECT_EQ(hashtab_getsize(m.dirsentry_registry()), 0);
}

// The store of a new stream in the registry is refused while the registry
// is being walked, as it would be when memory runs out: the subscription is
// left unattached and nothing of the stream stays behind.
TEST_F(SubscriptionTest, ARefusedRegistryStoreLeavesNoStreamBehind) {
  // The registry needs an entry, or the walk would call nothing.
  subscribe("x", "x");
  const long streams = platform_live_stream_count();
  auto *self = this;
  using Self = decltype(self);
  // Carries the test and the results through the single arg pointer, as the walk takes a callback
  // without captures. The count starts at -1, so a callback that never ran can't pass for a good
  // result.
  struct During {
    Self test;
    void *sub = nullptr;
    long streams_after = -1;
  } during{this};
  hashtab_funall(
      m.dirsentry_registry(),
      [](host_symbol *, void *, void *arg) {
        auto *d = static_cast<During *>(arg);
        // Subscribes once, however many entries the walk visits.
        if (d->sub) return;
        d->sub = d->test->subscribe("y", "y", true);
        // Counted while the walk still runs, which shows that the refused stream is gone at once
        // and not merely by the end.
        d->streams_after = platform_live_stream_count();
      },
      &during);
  ASSERT_NE(during.sub, nullptr);
  EXPECT_EQ(during.streams_after, streams);
  EXPECT_EQ(static_cast<dirsentry *>(during.sub)->pathname[0], '\0');
  EXPECT_EQ(covering_stream(during.sub), nullptr);
  unsubscribe(during.sub);
  // The entry left is that of "x".
  EXPECT_EQ(hashtab_getsize(m.dirsentry_registry()), 1);
  EXPECT_EQ(platform_live_stream_count(), streams);
}

}  // namespace
