// Path ids the host cannot resolve: the subscription stays unattached, makes
// no stream and no registry entry, and frees cleanly.
#include <gtest/gtest.h>
#include <platform/control.h>

#include "temp_dir.h"
#include "watch_client.h"

namespace {

// A path id to try, with the name that the test case gets as its suffix.
struct Unresolvable {
  const char *name;
  short id;
};

class BadPathIdTest : public ::testing::TestWithParam<Unresolvable> {
 protected:
  // Called for its effect, so that the plugin is there before a test takes its first counts.
  void SetUp() override { loaded_plugin(); }
};

TEST_P(BadPathIdTest, LeavesTheSubscriptionUnattached) {
  // The tests compare with counts taken at the start, so streams that exist already don't matter.
  const long streams = platform_live_stream_count();
  const long registered = hashtab_getsize(loaded_plugin().dirsentry_registry());
  ClientLog log;
  Subscription sub;
  sub.setcallback(&log);
  sub.setpath(GetParam().id);
  EXPECT_EQ(sub.record()->pathname[0], '\0');
  EXPECT_EQ(sub.record()->pathkey, nullptr);
  // The record keeps the id it was given, although it has no path name and no key.
  EXPECT_EQ(sub.record()->pathid, GetParam().id);
  EXPECT_EQ(sub.stream(), nullptr);
  EXPECT_EQ(platform_live_stream_count(), streams);
  EXPECT_EQ(hashtab_getsize(loaded_plugin().dirsentry_registry()), registered);
  // Freed by hand so that the stream count can be checked afterwards.
  sub.free();
  EXPECT_EQ(platform_live_stream_count(), streams);
}

TEST_P(BadPathIdTest, DetachesAnAttachedSubscriptionAndFreesItsStream) {
  TempDir tree;
  const long streams = platform_live_stream_count();
  ClientLog log;
  Subscription sub;
  sub.setcallback(&log);
  sub.setpath(folder_id(tree.path()));
  ASSERT_NE(sub.stream(), nullptr);
  EXPECT_EQ(platform_live_stream_count(), streams + 1);
  // A bad id doesn't leave the old folder in place: the subscription lets go of its stream, and as
  // the only user it takes the stream with it.
  sub.setpath(GetParam().id);
  EXPECT_EQ(sub.stream(), nullptr);
  EXPECT_EQ(platform_live_stream_count(), streams);
  // The old folder's stream is gone: a new subscription there makes another.
  Subscription again;
  again.setpath(folder_id(tree.path()));
  EXPECT_EQ(platform_live_stream_count(), streams + 1);
}

// The ids include both ends of the range of a 16-bit short.
INSTANTIATE_TEST_SUITE_P(Ids, BadPathIdTest,
                         ::testing::Values(Unresolvable{"zero", 0}, Unresolvable{"minus_one", -1},
                                           Unresolvable{"most_negative", -32768},
                                           Unresolvable{"unknown_largest", 32767},
                                           Unresolvable{"unknown", 30000}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
