// Registration runs once per process whatever the order and number of calls.
// ctest runs each case in a process of its own, so each starts unregistered.
#include <gtest/gtest.h>
#include <host/runtime.h>

#include <ostream>
#include <string>
#include <vector>

#include "module_loader.h"

namespace {

enum class Call { ext_main, dirsentry_initclass, fseventstream_initclass };

struct Step {
  Call call;
  long classes_added;
  long tables_added;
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

TEST_P(Registration, RegistersEachClassOnceAndOneRegistry) {
  const PluginModule &m = plugin();
  ASSERT_EQ(m.dirsentry_registry(), nullptr) << "needs a fresh process";
  host_hashtab *registry = nullptr;
  for (const Step &step : GetParam().steps) {
    host_stats before{}, after{};
    host_get_stats(&before);
    run(step.call);
    host_get_stats(&after);
    EXPECT_EQ(after.classes_registered - before.classes_registered, step.classes_added);
    EXPECT_EQ(after.tables_live - before.tables_live, step.tables_added);
    EXPECT_NE(find("fseventstream"), nullptr);
    EXPECT_EQ(find("dirsentry") != nullptr, step.dirsentry_registered);
    if (!registry) registry = m.dirsentry_registry();
    EXPECT_EQ(m.dirsentry_registry(), registry);
    EXPECT_EQ(hashtab_getsize(registry), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, Registration,
                         ::testing::Values(Sequence{"ExtMainTwice",
                                                    {{Call::ext_main, 2, 1, true},
                                                     {Call::ext_main, 0, 0, true}}},
                                           Sequence{"StreamClassFirst",
                                                    {{Call::fseventstream_initclass, 1, 1, false},
                                                     {Call::ext_main, 1, 0, true}}},
                                           Sequence{"SubscriptionClassRepeated",
                                                    {{Call::dirsentry_initclass, 2, 1, true},
                                                     {Call::dirsentry_initclass, 0, 0, true},
                                                     {Call::fseventstream_initclass, 0, 0, true},
                                                     {Call::ext_main, 0, 0, true}}}),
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

TEST(RegisteredClasses, MakeZeroedSubscriptions) {
  plugin().ext_main(nullptr);
  void *obj = object_new(gensym("nobox"), gensym("dirsentry"), 0, nullptr);
  ASSERT_NE(obj, nullptr);
  const dirsentry *sub = static_cast<const dirsentry *>(obj);
  EXPECT_EQ(sub->pathid, 0);
  EXPECT_EQ(sub->pathname[0], '\0');
  EXPECT_EQ(sub->pathkey, nullptr);
  EXPECT_EQ(sub->cbfun, nullptr);
  EXPECT_EQ(sub->cbarg, nullptr);
  EXPECT_EQ(sub->cbenabled, 0);
  EXPECT_EQ(sub->skipexact, 0);
  EXPECT_EQ(object_class(obj), class_findbyname(gensym("nobox"), gensym("dirsentry")));
  host_stats before{}, after{};
  host_get_stats(&before);
  EXPECT_EQ(object_free(obj), 0);
  host_get_stats(&after);
  EXPECT_EQ(after.objects_live, before.objects_live - 1);
}

}  // namespace
