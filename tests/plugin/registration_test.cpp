// Registration runs once per process whatever the order and number of calls.
// ctest runs each case in a process of its own, so each starts unregistered.
#include <gtest/gtest.h>
#include <host/runtime.h>
#include <platform/control.h>

#include <ostream>
#include <string>
#include <vector>

#include "module_loader.h"
#include "plugin_support.h"

namespace {

enum class Call { ext_main, dirsentry_initclass, fseventstream_initclass };

struct Step {
  Call call;
  bool dirsentry_registered;
};

struct Sequence {
  std::string name;
  std::vector<Step> steps;
};
void PrintTo(const Sequence &c, std::ostream *os) { *os << c.name; }

void run(Call call) {
  const PluginModule &m = plugin();
  switch (call) {
    case Call::ext_main:
      m.ext_main(nullptr);
      break;
    case Call::dirsentry_initclass:
      EXPECT_EQ(m.dirsentry_initclass(), 0);
      break;
    case Call::fseventstream_initclass:
      m.fseventstream_initclass();
      break;
  }
}

host_class *find(const char *name) { return class_findbyname(gensym("nobox"), gensym(name)); }

class Registration : public ::testing::TestWithParam<Sequence> {};

// After each call, what a host can do: make the classes registered so far by
// name; and one registry throughout: a subscription made after a repeated
// call joins the stream of one made before it, and a delivery reaches both.
TEST_P(Registration, RegistersEachClassOnceAndOneRegistry) {
  const PluginModule &m = plugin();
  ASSERT_EQ(m.dirsentry_registry(), nullptr) << "needs a fresh process";
  TempDir dir;
  const short folder = existing_folder_id(dir.path());
  const std::string delivered = dir.path() + "/";
  std::vector<std::string> log;
  std::vector<void *> subs;
  for (const Step &step : GetParam().steps) {
    run(step.call);
    EXPECT_NE(find("fseventstream"), nullptr);
    ASSERT_EQ(find("dirsentry") != nullptr, step.dirsentry_registered);
    if (!step.dirsentry_registered) continue;
    void *sub = subscription_new();
    subscription_setcallback(
        sub,
        [](void *client, const char *) {
          static_cast<std::vector<std::string> *>(client)->push_back("x");
        },
        &log);
    subscription_setpath(sub, folder);
    subs.push_back(sub);
    EXPECT_EQ(covering_stream(sub), covering_stream(subs.front()));
  }
  ASSERT_FALSE(subs.empty());
  deliver_batch(covering_stream(subs.front()), {{delivered, 0}});
  EXPECT_EQ(log.size(), subs.size());
  for (void *sub : subs) EXPECT_EQ(object_free(sub), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, Registration,
    ::testing::Values(Sequence{"ExtMainTwice", {{Call::ext_main, true}, {Call::ext_main, true}}},
                      Sequence{"StreamClassFirst",
                               {{Call::fseventstream_initclass, false}, {Call::ext_main, true}}},
                      Sequence{"SubscriptionClassRepeated",
                               {{Call::dirsentry_initclass, true},
                                {Call::dirsentry_initclass, true},
                                {Call::fseventstream_initclass, true},
                                {Call::ext_main, true}}}),
    [](const auto &info) { return info.param.name; });

TEST(RegisteredClasses, AnswerTheirMethodsByName) {
  const PluginModule &m = plugin();
  m.ext_main(nullptr);
  host_class *sentry = find("dirsentry");
  host_class *stream = find("fseventstream");
  ASSERT_NE(sentry, nullptr);
  ASSERT_NE(stream, nullptr);
  EXPECT_STREQ(class_getname(sentry), "dirsentry");
  EXPECT_STREQ(class_getname(stream), "fseventstream");
  EXPECT_EQ(class_findmethod(sentry, gensym("setcallback")),
            reinterpret_cast<host_method>(m.dirsentry_setcallback));
  EXPECT_EQ(class_findmethod(sentry, gensym("setpath")),
            reinterpret_cast<host_method>(m.dirsentry_setpath));
  EXPECT_EQ(class_findmethod(stream, gensym("setpath")), nullptr);
  EXPECT_EQ(find("nosuchclass"), nullptr);
}

// A new subscription, before it is given anything, holds nothing: it makes
// no stream, and frees as the one object it is.
TEST(RegisteredClasses, AFreshSubscriptionHoldsNothingUntilGivenAFolder) {
  plugin().ext_main(nullptr);
  const long streams = platform_live_stream_count();
  host_stats before{}, after{};
  host_get_stats(&before);
  void *obj = object_new(gensym("nobox"), gensym("dirsentry"), 0, nullptr);
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(object_class(obj), class_findbyname(gensym("nobox"), gensym("dirsentry")));
  EXPECT_EQ(covering_stream(obj), nullptr);
  EXPECT_EQ(platform_live_stream_count(), streams);
  EXPECT_EQ(object_free(obj), 0);
  host_get_stats(&after);
  EXPECT_EQ(after.objects_live, before.objects_live);
  EXPECT_EQ(after.lists_live, before.lists_live);
  EXPECT_EQ(after.tables_live, before.tables_live);
}

}  // namespace
