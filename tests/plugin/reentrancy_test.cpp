// Clients that free or make subscriptions from inside their callback. Run
// under AddressSanitizer, these prove nothing freed is used or called.
#include <platform/control.h>

#include <string>
#include <vector>

#include "plugin_support.h"

namespace {

using Deliveries = std::vector<Delivery>;

class Reentrancy : public SubscriptionTest {
 protected:
  std::vector<BatchEvent> events(const std::string &relative, int count) {
    return std::vector<BatchEvent>(count, BatchEvent{folder(relative), 0});
  }
};

// The first event reaches a, which frees itself, then b; the second finds b alone, which gives
// three deliveries. Removing the entry being visited must not make the walk lose b.
TEST_F(Reentrancy, ClientFreesItself) {
  void *a = subscribe("a", "f");
  subscribe("b", "f");
  client("a").action = [this, a](const char *) { unsubscribe(a); };
  deliver_batch(covering_stream(subs[1]), events("f", 2));
  EXPECT_EQ(log, (Deliveries{{"a", folder("f")}, {"b", folder("f")}, {"b", folder("f")}}));
}

// During the first event a frees b before b's turn, so b is never called, while c behind it still
// hears both events.
TEST_F(Reentrancy, ClientFreesALaterSibling) {
  subscribe("a", "f");
  void *b = subscribe("b", "f");
  subscribe("c", "f");
  client("a").action = [this, b](const char *) {
    // Done once: on the second event b is no longer in subs, and unsubscribe would fail the test.
    unsubscribe(b);
    client("a").action = nullptr;
  };
  deliver_batch(covering_stream(subs[0]), events("f", 2));
  EXPECT_EQ(
      log,
      (Deliveries{{"a", folder("f")}, {"c", folder("f")}, {"a", folder("f")}, {"c", folder("f")}}));
}

TEST_F(Reentrancy, ClientFreesAnEarlierSiblingAndAnotherFoldersChild) {
  void *a = subscribe("a", "f");
  subscribe("b", "f");
  void *g = subscribe("g", "g");
  client("b").action = [this, a, g](const char *) {
    unsubscribe(a);
    unsubscribe(g);
    client("b").action = nullptr;
  };
  // The first event reaches a and then b, which frees a and g. The event for g then finds nobody,
  // and the last one finds b alone.
  deliver_batch(covering_stream(subs[0]), {{folder("f"), 0}, {folder("g"), 0}, {folder("f"), 0}});
  EXPECT_EQ(log, (Deliveries{{"a", folder("f")}, {"b", folder("f")}, {"b", folder("f")}}));
}

// The stream loses its last child at the first of three events. It must leave the registry at
// once, yet stay allocated until the batch that is using it returns.
TEST_F(Reentrancy, LastChildFreesItselfAndTheStreamGoesAfterTheBatch) {
  const long streams_before = platform_live_stream_count();
  void *a = subscribe("a", "f");
  fseventstream *stream = covering_stream(a);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(platform_live_stream_count(), streams_before + 1);
  // Starts as true so that the expectation below also fails if the callback never runs.
  bool registered_after_free = true;
  client("a").action = [&, a](const char *) {
    unsubscribe(a);
    fseventstream *found = nullptr;
    registered_after_free = plugin().dirsentry_lookupstream(folder("f").c_str(), &found);
  };
  deliver_batch(stream, events("f", 3));
  EXPECT_EQ(log, (Deliveries{{"a", folder("f")}}));
  EXPECT_FALSE(registered_after_free) << "a dying stream must take no new children";
  EXPECT_EQ(platform_live_stream_count(), streams_before);
  EXPECT_EQ(hashtab_getsize(m.dirsentry_registry()), 0);
}

// The folder is subscribed again while its old stream is still inside a batch. The new
// subscription must not join that stream, or it would hear the second event and then lose its
// stream when the batch ends.
TEST_F(Reentrancy, ResubscribingTheFolderOfADyingStreamMakesANewStream) {
  void *a = subscribe("a", "f");
  fseventstream *dying = covering_stream(a);
  void *replacement = nullptr;
  client("a").action = [&, a](const char *) {
    unsubscribe(a);
    replacement = subscribe("new", "f");
    client("a").action = nullptr;
  };
  // Read after a has its stream, so the count already includes the dying one: one more for the new
  // stream and one less for the old leaves it unchanged.
  const long streams_before = platform_live_stream_count();
  deliver_batch(dying, events("f", 2));
  // The new subscription's stream saw none of the old stream's batch.
  EXPECT_EQ(log, (Deliveries{{"a", folder("f")}}));
  ASSERT_NE(replacement, nullptr);
  fseventstream *fresh = covering_stream(replacement);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(platform_live_stream_count(), streams_before);  // one made, one gone
  fseventstream *registered = nullptr;
  EXPECT_TRUE(m.dirsentry_lookupstream(folder("f").c_str(), &registered));
  EXPECT_EQ(registered, fresh);
  deliver_batch(fresh, events("f", 1));
  EXPECT_EQ(log.back(), (Delivery{"new", folder("f")}));
}

TEST_F(Reentrancy, SubscriptionsMadeDuringAnEventHearTheNextOne) {
  subscribe("top", "");
  subscribe("a", "f");
  client("a").action = [this](const char *) {
    subscribe("same-folder", "f");
    subscribe("other-folder", "g");
    client("a").action = nullptr;
  };
  // Top's stream covers f and g, so the new subscriptions join the stream that is delivering. The
  // first event reaches a alone, the second a and same-folder, the third other-folder. Top stays
  // silent, as no event names its own folder.
  deliver_batch(covering_stream(subs[0]), {{folder("f"), 0}, {folder("f"), 0}, {folder("g"), 0}});
  EXPECT_EQ(log, (Deliveries{{"a", folder("f")},
                             {"a", folder("f")},
                             {"same-folder", folder("f")},
                             {"other-folder", folder("g")}}));
}

// Setting the path again takes a out of its list and puts it back at the end. In the first event a
// is heard, then b, and a must not be heard again at its new place; the second event therefore
// finds b before a.
TEST_F(Reentrancy, ResubscribingItselfIsHeardOncePerEvent) {
  void *a = subscribe("a", "f");
  subscribe("b", "f");
  const short id = existing_folder_id(folder("f"));
  client("a").action = [a, id](const char *) { subscription_setpath(a, id); };
  deliver_batch(covering_stream(subs[1]), events("f", 2));
  EXPECT_EQ(
      log,
      (Deliveries{{"a", folder("f")}, {"b", folder("f")}, {"b", folder("f")}, {"a", folder("f")}}));
  fseventstream *stream = covering_stream(a);
  void *list = nullptr;
  ASSERT_EQ(
      hashtab_lookup(stream->children, m.dirsentry_hashsym_forpath(folder("f").c_str(), 1), &list),
      0);
  // One entry each for a and b: the repeated setpath calls left no second entry for a.
  EXPECT_EQ(linklist_getsize(static_cast<host_linklist *>(list)), 2);
}

// A root change is meant for every child of the stream. Whichever client is called first frees
// them all, itself included, so one delivery is expected and the event for a that follows finds
// nobody. The order among the children is left open, which is why each gets the same action and
// just the size of the log is checked.
TEST_F(Reentrancy, RescanDeliveryToleratesFreeingEveryChild) {
  const long streams_before = platform_live_stream_count();
  subscribe("top", "");
  subscribe("a", "a");
  subscribe("b", "a/b");
  for (const char *name : {"top", "a", "b"}) {
    client(name).action = [this](const char *) {
      while (!subs.empty()) unsubscribe(subs.back());
    };
  }
  deliver_batch(covering_stream(subs[0]),
                {{dir.path(), kFSEventStreamEventFlagRootChanged}, {folder("a"), 0}});
  EXPECT_EQ(log.size(), 1u);
  EXPECT_EQ(platform_live_stream_count(), streams_before);
  EXPECT_EQ(hashtab_getsize(m.dirsentry_registry()), 0);
}

// The event names the top of the tree, but b is called with its own folder. That path belongs to
// b, which is freed before the path is read.
TEST_F(Reentrancy, ClientFreesItselfWhileHoldingItsOwnFolderPath) {
  subscribe("top", "");
  void *b = subscribe("b", "a/b");
  std::string seen;
  client("b").action = [&, b](const char *path) {
    unsubscribe(b);
    seen = path;  // the path must outlive the subscription it came from
  };
  deliver_batch(covering_stream(subs[0]), {{dir.path(), kFSEventStreamEventFlagMustScanSubDirs}});
  EXPECT_EQ(seen, folder("a/b"));
}

}  // namespace
