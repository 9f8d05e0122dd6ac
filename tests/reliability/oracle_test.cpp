// No change is lost: random churn under a tree with many subscriptions, some
// sharing streams, checked against a model of which subscribed folders
// changed. Seeded: ORACLE_SEED and ORACLE_OPS reproduce a run. ctest runs it
// once per backend (DIRSENTRY_BACKEND).
#include <gtest/gtest.h>
#include <platform/control.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "churn_model.h"
#include "environment_setting.h"
#include "inotify_queue_limit.h"
#include "private_file_system.h"
#include "probe_stream.h"
#include "temp_dir.h"
#include "wait_until.h"
#include "watch_client.h"

namespace {

enum class Mode {
  prompt,         // the run loop drains after every operation
  stalled,        // the run loop does not run until the churn is over
  stalled_small,  // stalled, with the layer's own queue of changes small enough to overflow
  overflow,       // stalled, in bursts, with the kernel's queue small enough to overflow
  // Prompt, on a larger tree, from the moment the streams are ready: on the
  // whole-file-system mark, while the tree is still being handed over to
  // marks per folder in the background.
  from_start,
};

const char *name_of(Mode mode) {
  switch (mode) {
    case Mode::prompt:
      return "prompt";
    case Mode::stalled:
      return "stalled";
    case Mode::stalled_small:
      return "stalled_small";
    case Mode::overflow:
      return "overflow";
    case Mode::from_start:
      return "from_start";
  }
  return "?";
}

unsigned long from_env(const char *name, unsigned long fallback) {
  const char *text = std::getenv(name);
  return text && *text ? std::strtoul(text, nullptr, 0) : fallback;
}

// Operations between two checks: small rounds leave folders unchanged, so
// that a wrongly routed notification shows; where queues overflow, rescans
// cover everything anyway and larger rounds fill the queues.
unsigned long round_size(Mode mode) {
  return mode == Mode::prompt || mode == Mode::stalled || mode == Mode::from_start ? 40 : 120;
}

// How the run loop is treated between operations.
void pace(Mode mode, unsigned long step) {
  switch (mode) {
    case Mode::prompt:
    case Mode::from_start:
      CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
      break;
    case Mode::stalled:
    case Mode::stalled_small:
      usleep(500);
      break;
    case Mode::overflow:
      if (step % 64 == 63) usleep(2000);
      break;
  }
}

struct Watcher {
  std::string folder;  // relative to the churned tree
  ClientLog log;
  std::unique_ptr<Subscription> sub;
};

class OracleTest : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override { loaded_plugin(); }

  // Subscribes `watchers` folders of the model, in random order; a few
  // folders get two subscriptions.
  void subscribe(ChurnModel &model, SeededRandom &random) {
    std::vector<std::string> chosen = model.folders();
    for (std::size_t i = chosen.size(); i > 1; --i)
      std::swap(chosen[i - 1], chosen[random.below(i)]);
    chosen.resize(std::min<std::size_t>(chosen.size(), 12));
    for (std::size_t i = 0; i < 4; ++i) chosen.push_back(chosen[random.below(chosen.size())]);
    for (std::size_t i = chosen.size(); i > 1; --i)
      std::swap(chosen[i - 1], chosen[random.below(i)]);
    for (const std::string &folder : chosen) {
      model.observe(folder);
      Watcher &w = watchers.emplace_back();
      w.folder = folder;
      w.sub = std::make_unique<Subscription>();
      w.sub->setcallback(&w.log);
      const short id = folder_id(model.full(folder));
      ASSERT_NE(id, 0) << folder;
      w.sub->setpath(id);
    }
  }

  long activity() const {
    long n = probe ? probe->events() : 0;
    for (const Watcher &w : watchers) n += static_cast<long>(w.log.paths.size());
    return n;
  }

  std::deque<Watcher> watchers;
  std::optional<ProbeStream> probe;
};

TEST_P(OracleTest, EveryChangedSubscribedFolderIsNotified) {
  const Mode mode = GetParam();
  const unsigned long seed = from_env("ORACLE_SEED", 20240601);
  const unsigned long ops = from_env("ORACLE_OPS", mode == Mode::from_start ? 120 : 240);
  SCOPED_TRACE(testing::Message() << "reproduce with ORACLE_SEED=" << seed << " ORACLE_OPS=" << ops
                                  << " mode " << name_of(mode));
  // The hand-over is the whole-file-system mark's; on the other backends this
  // mode is the prompt one on a larger tree.
  const char *forced = std::getenv("DIRSENTRY_BACKEND");
  if (mode == Mode::from_start && forced && std::string_view(forced) != "fanotify-filesystem")
    GTEST_SKIP() << "hands nothing over on " << forced;
  TempDir top;
  // Where the kernel's queue is made small, no one else's changes may fill it:
  // a whole-file-system mark would see every change on the machine's disk.
  std::string churned = top.path();
  std::optional<PrivateFileSystem> own_fs;
  if (mode == Mode::overflow) {
    churned = top.make_folder("fs");
    own_fs.emplace(churned);
    if (!own_fs->mounted()) GTEST_SKIP() << "needs root to mount a tmpfs: " << own_fs->error();
  }
  const std::string tree = churned + "/tree";
  const std::string outside = churned + "/outside";
  ASSERT_EQ(0, mkdir(tree.c_str(), 0755));
  ASSERT_EQ(0, mkdir(outside.c_str(), 0755));
  SeededRandom random(seed);
  ChurnModel model(tree, outside, random);
  model.grow(48, 4);
  // Folders the churn leaves alone, so that a background crawl of each
  // stream's tree is still under way when the churn begins.
  if (mode == Mode::from_start) {
    for (const std::string &folder : model.folders())
      for (int i = 0; i < 40; ++i)
        ASSERT_EQ(0, mkdir((model.full(folder) + "ballast" + std::to_string(i)).c_str(), 0755));
  }

  {
    // Both limits hold only for the streams made here; a whole-file-system
    // mark takes the kernel's bounded queue only when asked to.
    std::optional<InotifyQueueLimit> limit;
    std::optional<EnvironmentSetting> bounded;
    if (mode == Mode::overflow) {
      limit.emplace(16);
      if (!limit->applied()) GTEST_SKIP() << "needs root to lower the kernel's queue";
      bounded.emplace("DIRSENTRY_FANOTIFY_QUEUE", "bounded");
    }
    if (mode == Mode::stalled_small) platform_set_stream_pending_cap(8);
    subscribe(model, random);
    probe.emplace(tree);
    platform_set_stream_pending_cap(0);
  }
  ASSERT_NE(probe->stream(), nullptr);
  std::set<fseventstream *> streams;
  for (const Watcher &w : watchers) {
    ASSERT_NE(w.sub->stream(), nullptr) << w.folder;
    ASSERT_NE(w.sub->stream()->stream, nullptr) << w.folder;
    streams.insert(w.sub->stream());
  }
  ASSERT_TRUE(run_until([&] {
    if (!platform_stream_is_ready(probe->stream())) return false;
    return std::all_of(streams.begin(), streams.end(),
                       [](fseventstream *s) { return platform_stream_is_ready(s->stream); });
  }));
  // What the making of the tree itself reported is not part of the run.
  if (mode != Mode::from_start) {
    ASSERT_TRUE(run_until_quiet([&] { return activity(); }));
  }

  // Checked in rounds, so that each round leaves some subscribed folders
  // unchanged and a wrongly routed notification shows.
  const unsigned long rounds = std::max(1UL, ops / round_size(mode));
  std::size_t notified = 0, unchanged = 0;
  for (unsigned long round = 0; round < rounds; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    for (Watcher &w : watchers) w.log.paths.clear();
    const long rescans_before = probe->rescans();
    model.take_changed();
    for (unsigned long i = 0; i < ops / rounds; ++i) {
      std::string error;
      ASSERT_TRUE(model.step(error)) << "operation " << i << ": " << error;
      pace(mode, i);
      if (mode == Mode::overflow && i % 40 == 39) {
        ASSERT_TRUE(model.burst(error)) << error;
      }
    }
    ASSERT_TRUE(run_until_quiet([&] { return activity(); }, 1.0, 120));

    const std::set<std::string> changed = model.take_changed();
    const bool rescanned = probe->rescans() > rescans_before;
    for (const Watcher &w : watchers) {
      const std::string expected = model.full(w.folder);
      for (const std::string &path : w.log.paths)
        EXPECT_EQ(path, expected) << "a subscription received another folder's change";
      const bool was_notified = !w.log.paths.empty();
      if (changed.count(w.folder)) {
        EXPECT_TRUE(was_notified) << "change lost: " << expected << " (last step "
                                  << model.last_step() << ")";
        notified += was_notified;
      } else {
        ++unchanged;
        if (mode == Mode::prompt && !rescanned) {
          EXPECT_FALSE(was_notified) << "notified without a change: " << expected;
        }
      }
    }
  }
  std::printf(
      "[oracle] mode %s seed %lu ops %lu in %lu rounds: %zu subscriptions on %zu "
      "streams; %zu changed subscribed folders notified, %zu unchanged; probe saw %ld "
      "events, %ld rescans (%ld kernel, %ld user drops)\n",
      name_of(mode), seed, ops, rounds, watchers.size(), streams.size(), notified, unchanged,
      probe->events(), probe->rescans(), probe->kernel_drops(), probe->user_drops());
  // The modes that claim to overflow a queue must have done so.
  const char *backend = platform_stream_backend(probe->stream());
  std::printf("[oracle] backend %s\n", backend ? backend : "none");
  if (mode == Mode::overflow) {
    EXPECT_GT(probe->kernel_drops(), 0);
  }
  if (mode == Mode::stalled_small) {
    EXPECT_GT(probe->user_drops(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(RunLoop, OracleTest,
                         ::testing::Values(Mode::prompt, Mode::stalled, Mode::stalled_small,
                                           Mode::overflow, Mode::from_start),
                         [](const ::testing::TestParamInfo<Mode> &info) {
                           return std::string(name_of(info.param));
                         });

}  // namespace
