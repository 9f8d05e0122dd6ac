// Folders that cannot be watched, as an unprivileged user would meet them: at
// the per-user watch and instance limits, out of descriptors, and inside a
// folder that became unreadable. The user is told once, with the limit and
// how to raise it, the start-up count says how many are watched, and the
// folders left out are not printed as changes. The limits are lowered in a
// user namespace of the program's own (the kernel counts watches, marks and
// instances per user of each namespace), so no other program meets them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "file_changes.h"
#include "file_steps.h"
#include "program_run.h"
#include "temp_dir.h"
#include "watch_support.h"

namespace {

// Users of no one else on the machine, one per test: above their namespaces,
// the kernel counts watches and instances per user.
constexpr uid_t kWatchLimitUser = 61012;
constexpr uid_t kInstanceLimitUser = 61013;
constexpr uid_t kUnreadableUser = 61014;

// The watched and total counts of "watching W of N folders", or -1s.
std::pair<long, long> watching_counts(const std::string &err) {
  long watched = -1, total = -1;
  size_t at = err.find("watching ");
  if (at == std::string::npos ||
      std::sscanf(err.c_str() + at, "watching %ld of %ld folders", &watched, &total) != 2)
    return {-1, -1};
  return {watched, total};
}

// A folder any user may read, with `count` subfolders d0, d1, ... A folder
// stamped in the clock tick the program starts in is reported as changed
// (it may have changed after the start, before its watch), so the program
// is to start in a later tick.
std::string open_tree(const TempDir &tmp, int count) {
  chmod(tmp.path().c_str(), 0755);
  std::string tree = tmp / "tree";
  make_folder(tree);
  for (int i = 0; i < count; ++i) make_folder(tree + "/d" + std::to_string(i));
  wait_for_file_clock_tick();
  return tree;
}

}  // namespace

TEST(KernelLimit, AtTheWatchLimitTheUserIsToldOnceAndTheCountIsHonest) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change user";
  TempDir tmp;
  const std::string tree = open_tree(tmp, 60);
  // More operands than the limit: their streams share one instance, and the
  // watches above the folders with it.
  std::vector<std::string> operands;
  for (int i = 0; i < 40; ++i) operands.push_back(tree + "/d" + std::to_string(i));
  struct Case {
    const char *what;
    const char *backend;
    const char *limit;  // the namespace's limit lowered, and what it limits
    const char *limited;
    std::vector<std::string> args;
    long folders;
    std::string watched;  // a folder that is watched, and the record of a change in it
    std::string record;
  } cases[] = {
      {"whole tree",
       "inotify",
       "max_inotify_watches",
       "inotify watches",
       {"-r", tree},
       61,
       tree,
       tree + "/\n"},
      {"folders alone", "inotify", "max_inotify_watches", "inotify watches", operands, 40,
       operands[0], operands[0] + "/\n"},
      {"whole tree, a mark per folder",
       "fanotify-marks",
       "max_fanotify_marks",
       "fanotify marks",
       {"-r", tree},
       61,
       tree,
       tree + "/\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    RunSettings settings{{{"DIRSENTRY_BACKEND", c.backend}}};
    settings.as_user = kWatchLimitUser;
    settings.namespace_limits = {{c.limit, 30}};
    ProgramRun run(c.args, settings);
    ASSERT_TRUE(run.wait_until_watching(30)) << run.err();
    auto [watched, total] = watching_counts(run.err());
    EXPECT_EQ(total, c.folders) << run.err();
    EXPECT_GT(watched, 0) << run.err();
    EXPECT_LT(watched, c.folders) << run.err();
    // The namespace's own limit is named, not the system's, which is higher.
    const std::string setting = std::string("user.") + c.limit;
    const std::string told = std::string("the per-user limit on ") + c.limited + " was reached (" +
                             setting + " = 30); raise it with: sysctl " + setting + "=";
    EXPECT_EQ(occurrences(run.err(), told), 1u) << run.err();
    // Changes in the folders watched are still reported.
    ASSERT_TRUE(probe_until_reported(run, c.watched, c.record)) << run.out();
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait_exit(), 0);
    // Only the change made: no line for the folders left out.
    for (const std::string &line : records(run.out())) EXPECT_EQ(line + "\n", c.record);
  }
}

// The limit named is the one the kernel refused, whatever the backend: a
// fanotify stream watches its root with an inotify instance too. The
// platform's own warning names the namespace's limit as well.
TEST(KernelLimit, AtTheInstanceLimitTheFolderIsRefusedWithTheLimitNamed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change user";
  TempDir tmp;
  const std::string tree = open_tree(tmp, 8);
  std::vector<std::string> operands;
  for (int i = 0; i < 8; ++i) operands.push_back(tree + "/d" + std::to_string(i));
  struct Case {
    const char *backend;
    const char *limit;  // under user., lowered to none
    const char *limited;
    const char *platform_says;  // the platform's warning, if it gives one
  } cases[] = {
      {"inotify", "max_inotify_instances", "inotify instances", nullptr},
      {"fanotify-marks", "max_inotify_instances", "inotify instances", nullptr},
      {"fanotify-marks", "max_fanotify_groups", "fanotify groups",
       "dsplatform: the per-user limit on fanotify groups was reached "
       "(user.max_fanotify_groups = 0); streams that cannot have one use inotify, or fail when "
       "one is forced; raise it with: sysctl user.max_fanotify_groups="},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.backend) + ", " + c.limit);
    RunSettings settings{{{"DIRSENTRY_BACKEND", c.backend}}};
    settings.as_user = kInstanceLimitUser;
    // The program's streams share one instance (and one group): a limit of
    // none stands for the user's other programs holding every one it allows.
    settings.namespace_limits = {{c.limit, 0}};
    for (bool recursive : {false, true}) {
      SCOPED_TRACE(recursive ? "with -r" : "folders alone");
      std::vector<std::string> args = operands;
      if (recursive) args.insert(args.begin(), "-r");
      std::string out, err;
      EXPECT_EQ(run_to_end(args, out, err, settings), 8) << err;
      const std::string setting = std::string("user.") + c.limit;
      EXPECT_NE(err.find(std::string(": the per-user limit on ") + c.limited + " was reached (" +
                         setting + " = 0); raise it with: sysctl " + setting + "="),
                std::string::npos)
          << err;
      if (c.platform_says) {
        EXPECT_NE(err.find(c.platform_says), std::string::npos) << err;
      }
      EXPECT_EQ(err.find("internal error"), std::string::npos) << err;
    }
  }
}

TEST(ProcessLimit, OutOfDescriptorsTheFolderIsRefusedWithTheLimitNamed) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime needs a descriptor of its own to check memory,
  // and without one reports faults that are not there.
  GTEST_SKIP() << "not under the sanitizers";
#endif
  TempDir tmp;
  const std::string tree = open_tree(tmp, 40);
  std::vector<std::string> operands;
  for (int i = 0; i < 40; ++i) operands.push_back(tree + "/d" + std::to_string(i));
  RunSettings settings{{{"DIRSENTRY_BACKEND", "inotify"}}};
  // The streams share the process's one inotify instance, so it is the only
  // descriptor they hold: the limit is what the program holds before its
  // first stream starts (the standard streams, the plug-in, the run loop),
  // and the instance is the descriptor refused.
  settings.open_files = 6;
  std::string out, err;
  EXPECT_EQ(run_to_end(operands, out, err, settings), 8) << err;
  EXPECT_NE(err.find(": the process ran out of file descriptors (ulimit -n = 6); raise it with: "
                     "ulimit -n"),
            std::string::npos)
      << err;
}

TEST(ProcessLimit, AFolderMadeInsideOneThatBecameUnreadableIsToldOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change user";
  TempDir tmp;
  const std::string tree = open_tree(tmp, 2);
  make_folder(tree + "/.cookies");
  wait_for_file_clock_tick();
  const CookieFolder cookies{tree + "/.cookies", tree + "/.cookies/\n"};
  RunSettings settings;
  settings.as_user = kUnreadableUser;
  ProgramRun run({"-r", tree}, settings);
  ASSERT_TRUE(probe_until_reported(run, tree, tree + "/\n", cookies)) << run.err();
  EXPECT_NE(run.err().find("watching 4 folders ("), std::string::npos) << run.err();
  ASSERT_EQ(chmod((tree + "/d0").c_str(), 0), 0);
  const std::string told = "1 folder could not be watched: permission denied";
  make_folder(tree + "/d0/new");
  ASSERT_TRUE(run.read_until([&] { return run.err().find(told) != std::string::npos; }))
      << run.err();
  make_folder(tree + "/d0/newer");
  EXPECT_GE(reports_of_one_change(run, tree + "/d1/f", tree + "/d1/\n", cookies), 1u) << run.out();
  EXPECT_EQ(occurrences(run.err(), "could not be watched"), 1u) << run.err();
}
