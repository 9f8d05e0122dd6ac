// Real folders, real platform streams, the run loop delivering the events.
#include <platform/control.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "plugin_support.h"
#include "wait_until.h"

namespace {

using Deliveries = std::vector<Delivery>;

// Waits until the stream watches its whole tree, then lets the events of
// the tree's own making pass, so that only what the test changes next counts.
void wait_ready(void *sub, std::vector<Delivery> &log) {
  fseventstream *stream = covering_stream(sub);
  ASSERT_NE(stream, nullptr);
  ASSERT_NE(stream->stream, nullptr);
  ASSERT_TRUE(run_until([&] { return platform_stream_is_ready(stream->stream) != 0; }));
  run_for(1);
  log.clear();
}

TEST_F(SubscriptionTest, AChangeReachesExactlyTheSubscriptionsOfItsFolder) {
  const long streams = platform_live_stream_count();
  subscribe("top", "");
  subscribe("a1", "a");
  subscribe("a2", "a");
  subscribe("ab", "a/b");
  subscribe("c", "c");
  EXPECT_EQ(platform_live_stream_count(), streams + 1);
  wait_ready(subs[0], log);

  std::ofstream(folder("a") + "new-file") << "x";
  ASSERT_TRUE(run_until([&] { return log.size() >= 2; }));
  // Let a second batch, if any were wrongly routed, arrive too.
  run_for(1);
  for (const Delivery &d : log) {
    EXPECT_TRUE(d.client == "a1" || d.client == "a2") << d.client;
    EXPECT_EQ(d.path, folder("a"));
  }

  log.clear();
  std::ofstream(folder("a/b") + "other") << "y";
  ASSERT_TRUE(run_until([&] { return !log.empty(); }));
  run_for(1);
  for (const Delivery &d : log) EXPECT_EQ(d, (Delivery{"ab", folder("a/b")}));
}

TEST_F(SubscriptionTest, FreeingTheLastSubscriptionEndsDelivery) {
  const long streams = platform_live_stream_count();
  void *a = subscribe("a", "a");
  wait_ready(a, log);
  unsubscribe(a);
  EXPECT_EQ(platform_live_stream_count(), streams);
  std::ofstream(folder("a") + "after") << "z";
  run_for(1);
  EXPECT_EQ(log, Deliveries{});
}

// The platform stream is released from inside its own callback.
TEST_F(SubscriptionTest, LastSubscriptionFreedDuringARealDelivery) {
  const long streams = platform_live_stream_count();
  void *a = subscribe("a", "a");
  wait_ready(a, log);
  client("a").action = [this, a](const char *) { unsubscribe(a); };
  std::ofstream(folder("a") + "file") << "x";
  ASSERT_TRUE(run_until([&] { return !log.empty(); }));
  EXPECT_EQ(platform_live_stream_count(), streams);
  std::ofstream(folder("a") + "more") << "y";
  run_for(1);
  EXPECT_EQ(log, (Deliveries{{"a", folder("a")}}));
}

// A whole-tree subscription on real folders: deep ones, one named in
// decomposed form (heard composed), and one made after the start.
TEST_F(SubscriptionTest, ATreeSubscriptionHearsEveryFolderBelowIt) {
  const std::string nfd = "e\xcc\x81", nfc = "\xc3\xa9";
  dir.make_folder("a/b/c");
  dir.make_folder(nfd + "/inner");
  void *tree = subscribe("tree", "", true);
  wait_ready(tree, log);
  auto heard = [&](const std::string &path) {
    return std::find(log.begin(), log.end(), Delivery{"tree", path}) != log.end();
  };
  std::ofstream(folder("a/b/c") + "file") << "x";
  ASSERT_TRUE(run_until([&] { return heard(folder("a/b/c")); }));
  std::ofstream(folder(nfd + "/inner") + "file") << "x";
  ASSERT_TRUE(run_until([&] { return heard(folder(nfc + "/inner")); }))
      << ::testing::PrintToString(log);
  EXPECT_FALSE(heard(folder(nfd + "/inner"))) << "events come composed";
  // Made with a file in it at once, before any watch could be in place.
  dir.make_folder("later");
  std::ofstream(folder("later") + "file") << "x";
  ASSERT_TRUE(run_until([&] { return heard(folder("later")); })) << ::testing::PrintToString(log);
}

}  // namespace
