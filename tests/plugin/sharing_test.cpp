// Streams shared by the subscriptions of one tree, and torn down with their
// last child, driven through the host as clients drive them.
#include <platform/control.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "plugin_support.h"

namespace {

using Deliveries = std::vector<Delivery>;

TEST_F(SubscriptionTest, SetpathResolvesTheFolderAndItsKey) {
  void *a = subscribe("a", "x/y");
  const dirsentry *sub = static_cast<const dirsentry *>(a);
  EXPECT_EQ(sub->pathid, existing_folder_id(folder("x/y")));
  EXPECT_EQ(std::string(sub->pathname), folder("x/y"));
  // Compared by pointer: the same text gives the same host symbol, so an equal key is the same
  // object.
  EXPECT_EQ(sub->pathkey, m.dirsentry_hashsym_forpath(folder("x/y").c_str(), 0));
  EXPECT_EQ(sub->cbenabled, 1);
  EXPECT_EQ(sub->skipexact, 0);
  // The folder stays the same and just the flag changes. No enclosing folder has a stream here, so
  // the subscription must still end up on a stream of this very folder.
  subscription_setpath(a, existing_folder_id(folder("x/y")), true);
  EXPECT_EQ(sub->skipexact, 1);
  EXPECT_EQ(std::string(covering_stream(a)->pathname), folder("x/y"));
}

TEST_F(SubscriptionTest, TwoInstancesOnOneFolderShareOneStreamAndList) {
  const long streams = platform_live_stream_count();
  void *a = subscribe("a", "f");
  void *b = subscribe("b", "f");
  EXPECT_EQ(platform_live_stream_count(), streams + 1);
  EXPECT_EQ(covering_stream(a), covering_stream(b));
  deliver_batch(covering_stream(a), {{folder("f"), 0}});
  EXPECT_EQ(log, (Deliveries{{"a", folder("f")}, {"b", folder("f")}}));
  // Fetched while a is still alive, because the walk reads the subscription it is given. The
  // stream itself stays valid after a is freed, since b is still its child.
  fseventstream *shared = covering_stream(a);
  unsubscribe(a);
  EXPECT_EQ(platform_live_stream_count(), streams + 1);
  log.clear();
  deliver_batch(shared, {{folder("f"), 0}});
  EXPECT_EQ(log, (Deliveries{{"b", folder("f")}}));
}

// The first subscription makes a stream for t, and the folders below it join that stream instead
// of making their own, in whatever order they come.
TEST_F(SubscriptionTest, FolderInsideAWatchedTreeJoinsItsStream) {
  const long streams = platform_live_stream_count();
  void *top = subscribe("top", "t");
  void *inner = subscribe("inner", "t/u/v");
  EXPECT_EQ(platform_live_stream_count(), streams + 1);
  fseventstream *tree = covering_stream(top);
  EXPECT_EQ(covering_stream(inner), tree);
  // A third folder between them finds the same stream.
  void *middle = subscribe("middle", "t/u");
  EXPECT_EQ(covering_stream(middle), tree);
  EXPECT_EQ(platform_live_stream_count(), streams + 1);
  // None of these subscriptions is a whole-tree one, so each hears its own folder and nothing
  // else. The event for t/u/x lies below both t and t/u, yet neither top nor middle is called.
  deliver_batch(tree, {{folder("t/u/v"), 0}, {folder("t"), 0}, {folder("t/u/x"), 0}});
  EXPECT_EQ(log, (Deliveries{{"inner", folder("t/u/v")}, {"top", folder("t")}}));
  // The stream stays while any child is left, whichever goes first.
  unsubscribe(top);
  // With top gone, the folder that the stream was made for has no subscription left, but inner
  // still holds the stream open.
  unsubscribe(middle);
  EXPECT_EQ(platform_live_stream_count(), streams + 1);
  EXPECT_EQ(covering_stream(inner), tree);
  log.clear();
  deliver_batch(tree, {{folder("t"), 0}, {folder("t/u"), 0}, {folder("t/u/v"), 0}});
  EXPECT_EQ(log, (Deliveries{{"inner", folder("t/u/v")}}));
}

// Joining works upwards only: a new subscription looks for a stream on its own or an enclosing
// folder. When outer arrives, the stream of t/u does not cover t, so a second one is made and
// inner stays where it was.
TEST_F(SubscriptionTest, EnclosingFolderMakesASecondStream) {
  const long streams = platform_live_stream_count();
  void *inner = subscribe("inner", "t/u");
  fseventstream *first = covering_stream(inner);
  void *outer = subscribe("outer", "t");
  EXPECT_EQ(platform_live_stream_count(), streams + 2);
  EXPECT_NE(covering_stream(outer), first);
  EXPECT_EQ(covering_stream(inner), first);
  // Both t and t/u have a stream by now; the walk up from t/u/w meets t/u first.
  void *innermost = subscribe("innermost", "t/u/w");
  EXPECT_EQ(covering_stream(innermost), first) << "the nearest stream wins";
  // Outer was the only child of the stream of t, so that stream ends, and the count drops from two
  // to one above the start.
  unsubscribe(outer);
  EXPECT_EQ(platform_live_stream_count(), streams + 1);
  deliver_batch(first, {{folder("t/u"), 0}});
  EXPECT_EQ(log, (Deliveries{{"inner", folder("t/u")}}));
}

TEST_F(SubscriptionTest, LastChildStopsTheStreamAndALaterSetpathMakesANewOne) {
  const long streams = platform_live_stream_count();
  void *a = subscribe("a", "f");
  // Joins the stream of f, so both subscriptions have to go before it ends.
  void *b = subscribe("b", "f/g");
  unsubscribe(a);
  unsubscribe(b);
  EXPECT_EQ(platform_live_stream_count(), streams);
  // Nothing of the freed stream is found again: a folder below it gets a
  // stream of its own, and the folder itself another.
  void *c = subscribe("c", "f/g");
  EXPECT_EQ(platform_live_stream_count(), streams + 1);
  EXPECT_EQ(std::string(covering_stream(c)->pathname), folder("f/g"));
  // The stream of f/g made for c does not cover its parent, so this makes another, and d's
  // covering stream is f itself.
  void *d = subscribe("d", "f");
  EXPECT_EQ(std::string(covering_stream(d)->pathname), folder("f"));
  deliver_batch(covering_stream(d), {{folder("f"), 0}});
  EXPECT_EQ(log, (Deliveries{{"d", folder("f")}}));
}

TEST_F(SubscriptionTest, SecondSetpathMovesTheSubscription) {
  const long streams = platform_live_stream_count();
  void *a = subscribe("a", "f");
  dir.make_folder("g");
  // Leaving f takes away the only child of its stream. One stream ends and one is made for g, so
  // the count is still one above the start.
  subscription_setpath(a, existing_folder_id(folder("g")));
  EXPECT_EQ(platform_live_stream_count(), streams + 1) << "the stream of f went with its child";
  fseventstream *g = covering_stream(a);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(std::string(g->pathname), folder("g"));
  subscription_setpath(a, existing_folder_id(folder("g")));
  // The stream is looked up again instead of using g, because a was its only child and the
  // repeated setpath may have replaced it.
  deliver_batch(covering_stream(a), {{folder("g"), 0}, {folder("f"), 0}});
  EXPECT_EQ(log, (Deliveries{{"a", folder("g")}})) << "never twice in one list";
  // f's stream is not found again: a new subscription there makes its own.
  void *b = subscribe("b", "f");
  EXPECT_EQ(platform_live_stream_count(), streams + 2);
  EXPECT_EQ(std::string(covering_stream(b)->pathname), folder("f"));
  unsubscribe(b);
  unsubscribe(a);
  EXPECT_EQ(platform_live_stream_count(), streams);
}

// A subscription that was never given a path belongs to no stream, so freeing it must cope with
// having nothing to leave.
TEST_F(SubscriptionTest, FreeingAnUnsetSubscriptionChangesNothing) {
  subscribe("a", "f");
  const long streams = platform_live_stream_count();
  void *unset = subscription_new();
  EXPECT_EQ(object_free(unset), 0);
  EXPECT_EQ(platform_live_stream_count(), streams);
  deliver_batch(covering_stream(subs[0]), {{folder("f"), 0}});
  EXPECT_EQ(log, (Deliveries{{"a", folder("f")}}));
}

TEST_F(SubscriptionTest, UnresolvablePathIdsMakeNothing) {
  const long streams = platform_live_stream_count();
  host_stats before{}, after{};
  host_get_stats(&before);
  // Zero, a negative id and a large one that names no folder must all end the same way. The id is
  // stored as given, while the path stays empty and the key null, so no stream is looked for or
  // made.
  for (short id : {short(0), short(-7), short(32000)}) {
    void *sub = subscription_new();
    subscription_setpath(sub, id);
    const dirsentry *x = static_cast<const dirsentry *>(sub);
    EXPECT_EQ(x->pathid, id);
    EXPECT_EQ(x->pathname[0], '\0');
    EXPECT_EQ(x->pathkey, nullptr);
    EXPECT_EQ(object_free(sub), 0);
  }
  host_get_stats(&after);
  EXPECT_EQ(platform_live_stream_count(), streams);
  EXPECT_EQ(hashtab_getsize(m.dirsentry_registry()), 0);
  EXPECT_EQ(after.objects_live, before.objects_live);
  EXPECT_EQ(after.lists_live, before.lists_live);
}

// Folders as long as the host can name are watched like any other; the
// final "/" always fits, since the host's own notation is longer than the
// file-system path.
TEST_F(SubscriptionTest, LongestFolderTheHostNames) {
  const size_t base = dir.path().size() + 1;
  std::string relative;
  // Tries total lengths from 2047 bytes downwards, one byte less each time, and stops at the first
  // folder the host accepts, which is therefore the longest. The base counts the tree's path and
  // the "/" behind it.
  for (size_t remaining = 2047 - base; remaining > 0; --remaining) {
    std::string candidate;
    size_t left = remaining;
    // Splits the length into names of 200 letters plus "/", with a last name of 1 to 201 letters.
    // For 500 bytes, two rounds leave 98, and 402 plus 98 is 500. Stopping at 201 rather than
    // going on to 0 keeps the last name from being empty.
    for (; left > 201; left -= 201) candidate += std::string(200, 'd') + "/";
    candidate += std::string(left, 'e');
    const std::string full = dir.make_folder(candidate);
    short id = 0;
    char name[HOST_FILENAME_MAX];
    if (path_frompathname(full.c_str(), &id, name) == 0) {
      relative = candidate;
      break;
    }
  }
  ASSERT_FALSE(relative.empty());
  void *sub = subscribe("longest", relative);
  const dirsentry *x = static_cast<const dirsentry *>(sub);
  EXPECT_EQ(std::string(x->pathname), folder(relative));
  // The stored path has its final "/" by now and must still fit in 2047 bytes.
  EXPECT_LE(strlen(x->pathname), 2047u);
  ASSERT_NE(covering_stream(sub), nullptr);
  deliver_batch(covering_stream(sub), {{folder(relative), 0}});
  EXPECT_EQ(log, (Deliveries{{"longest", folder(relative)}}));
}

// A folder whose name is not UTF-8 gets a stream that holds its children
// without a platform stream.
TEST_F(SubscriptionTest, FolderThatIsNotUtf8HasNoPlatformStream) {
  const long streams = platform_live_stream_count();
  // The byte 0xFF never occurs in UTF-8. The subscription must still get a registered stream
  // object, with a null platform stream, and freeing the last child must cope with that null and
  // clear the registry.
  void *a = subscribe("a", "bad\xFF");
  fseventstream *stream = covering_stream(a);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->stream, nullptr);
  EXPECT_EQ(platform_live_stream_count(), streams);
  unsubscribe(a);
  EXPECT_EQ(hashtab_getsize(m.dirsentry_registry()), 0);
}

// The root folder keys as "/" and is covered and covering like any other.
// A stream for it is made by hand, without a platform stream, so that the
// test does not watch the whole system.
TEST_F(SubscriptionTest, RootFolderIsKeyedAsASingleSlash) {
  host_class *cls = class_findbyname(gensym("nobox"), gensym("fseventstream"));
  fseventstream *root = static_cast<fseventstream *>(object_alloc(cls));
  ASSERT_NE(root, nullptr);
  m.dirsentry_copypath(root->pathname, "/");
  root->children = hashtab_new(0);
  hashtab_flags(root->children, HOST_HASHTAB_PLAIN);
  // Must be registered before the subscription gets its path: otherwise setpath would find no
  // stream for "/" and make a real one.
  ASSERT_EQ(hashtab_store(m.dirsentry_registry(), gensym("/"), root), 0);

  // The steps of subscribe() are written out, because it would make a folder inside the temporary
  // tree and could not name the root. The entry in subs lets unsubscribe and TearDown free it.
  clients.push_back({"root", &log, nullptr});
  void *sub = subscription_new();
  subscription_setcallback(sub, record_delivery, &clients.back());
  subscription_setpath(sub, existing_folder_id("/"));
  subs.push_back(sub);
  const dirsentry *x = static_cast<const dirsentry *>(sub);
  EXPECT_STREQ(x->pathname, "/");
  EXPECT_EQ(x->pathkey, gensym("/"));
  EXPECT_EQ(covering_stream(sub), root);
  void *inner = subscribe("inner", "f");
  EXPECT_EQ(covering_stream(inner), root);

  // The first two events each reach the subscription on their own folder. The root change reaches
  // both, each with its own path, which gives four deliveries.
  deliver_batch(root, {{"/", 0}, {folder("f"), 0}, {"/", kFSEventStreamEventFlagRootChanged}});
  EXPECT_EQ(
      log,
      (Deliveries{{"root", "/"}, {"inner", folder("f")}, {"root", "/"}, {"inner", folder("f")}}));
  unsubscribe(inner);
  unsubscribe(sub);
  EXPECT_EQ(hashtab_getsize(m.dirsentry_registry()), 0)
      << "the root stream went with its last child";
}

// Bundle: which streams ignore the host's own changes.
class BundleTest : public SubscriptionTest {
 protected:
  void SetUp() override {
    // The base class registers the module's classes first; the handler then collects each line the
    // host posts into posted.
    SubscriptionTest::SetUp();
    host_set_post_handler(
        [](void *ctx, const char *line) {
          static_cast<std::vector<std::string> *>(ctx)->push_back(line);
        },
        &posted);
  }
  void TearDown() override {
    // The handler goes first, because it holds the address of posted, which is destroyed with the
    // fixture. The base class comes last and frees the subscriptions still left.
    host_set_post_handler(nullptr, nullptr);
    platform_reset_main_bundle();
    SubscriptionTest::TearDown();
  }
  FSEventStreamCreateFlags flags_of(void *sub) {
    // Reads the flags the platform stream was created with. The subscription must have a covering
    // stream, and one that joined gets the flags of the stream it joined.
    return platform_stream_create_flags(covering_stream(sub)->stream);
  }
  std::vector<std::string> posted;
};

TEST_F(BundleTest, StreamsInsideTheBundleIgnoreTheHostsOwnChanges) {
  platform_set_main_bundle_path(dir.make_folder("App.bundle").c_str());
  void *inside = subscribe("inside", "App.bundle/Contents");
  void *outside = subscribe("outside", "elsewhere");
  // 15 is 7 with the bit of value 8 added, the one that sets a stream inside the bundle apart.
  EXPECT_EQ(flags_of(inside), 15u);
  EXPECT_EQ(flags_of(outside), 7u);
  void *joins = subscribe("joins", "elsewhere/App.bundle");
  EXPECT_EQ(covering_stream(joins), covering_stream(outside));
  EXPECT_EQ(posted, std::vector<std::string>{});
}

// Flags are fixed when a stream is made. The stream of top lies outside the bundle and was made
// with 7, so a folder inside the bundle that joins it later gets 7 too.
TEST_F(BundleTest, AFolderInsideTheBundleJoiningAnOutsideStreamKeepsItsFlags) {
  platform_set_main_bundle_path(dir.make_folder("top/App.bundle").c_str());
  void *top = subscribe("top", "top");
  void *inside = subscribe("inside", "top/App.bundle/x");
  EXPECT_EQ(covering_stream(inside), covering_stream(top));
  EXPECT_EQ(flags_of(inside), 7u);
}

TEST_F(BundleTest, TheBundleIdIsKeptOnceFound) {
  platform_set_main_bundle_path(dir.make_folder("First.bundle").c_str());
  void *first = subscribe("first", "First.bundle");
  EXPECT_EQ(flags_of(first), 15u);
  platform_set_main_bundle_path(dir.make_folder("Second.bundle").c_str());
  // Without this, fresh would join the stream of First.bundle and report its old flags. With it
  // gone a new stream is made, and its 15 shows that the first bundle still counts after the
  // platform names another.
  unsubscribe(first);
  void *fresh = subscribe("fresh", "First.bundle/y");
  EXPECT_EQ(flags_of(fresh), 15u);
  void *second = subscribe("second", "Second.bundle");
  EXPECT_EQ(flags_of(second), 7u);
}

TEST_F(BundleTest, AFailedLookupIsPostedAndRetried) {
  // A file where the bundle folder should be: its name resolves, the folder does not.
  const std::string bundle = dir.path() + "/App.bundle";
  std::ofstream(bundle).put('x');
  platform_set_main_bundle_path(bundle.c_str());
  void *a = subscribe("a", "a");
  // A failed lookup does not stop the subscription: the stream is made as for a folder outside the
  // bundle.
  EXPECT_EQ(flags_of(a), 7u);
  EXPECT_EQ(posted,
            std::vector<std::string>{"dirsentry_setpath: could not get application bundle path"});
  EXPECT_EQ(m.dirsentry_appbundlepath(), 0);
  posted.clear();

  // The file has to go so that a folder of the same name can be made. The new subscription is not
  // covered by the stream of a, so it makes its own and looks the bundle up again; the id was left
  // at 0, and this time the lookup succeeds and is kept.
  std::filesystem::remove(bundle);
  void *inside = subscribe("inside", "App.bundle/Contents");
  EXPECT_EQ(flags_of(inside), 15u);
  EXPECT_EQ(posted, std::vector<std::string>{});
  EXPECT_EQ(m.dirsentry_appbundlepath(), existing_folder_id(bundle));
}

// Having no bundle path is not a failed lookup: the flags and the id come out the same, but
// nothing is posted.
TEST_F(BundleTest, NoBundleCountsAsOutside) {
  platform_set_main_bundle_path(nullptr);
  void *a = subscribe("a", "a");
  EXPECT_EQ(flags_of(a), 7u);
  EXPECT_EQ(m.dirsentry_appbundlepath(), 0);
  EXPECT_EQ(posted, std::vector<std::string>{});
}

}  // namespace
