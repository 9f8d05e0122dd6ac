// Folders given without -r: one kernel watch each whatever lies below them,
// names in any Unicode form, and one watch for operands naming one folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "file_changes.h"
#include "kernel_watches.h"
#include "program_run.h"
#include "temp_dir.h"
#include "watch_support.h"

namespace {

int held_by(const ProgramRun &run) {
  KernelWatches held = kernel_watches(run.pid());
  return held.inotify_watches + held.fanotify_marks;
}

std::string stats_of(const ProgramRun &run) {
  size_t at = run.err().find("stats: ");
  return at == std::string::npos ? std::string() : run.err().substr(at);
}

}  // namespace

TEST(FolderWatch, CostsTheSameKernelWatchesWhateverLiesBelow) {
  TempDir tmp;
  make_folder(tmp / "empty");
  make_folder(tmp / "full");
  for (int i = 0; i < 40; ++i) {
    make_folder(tmp / "full/d" + std::to_string(i));
    make_folder(tmp / "full/d" + std::to_string(i) + "/inner");
  }
  // The folder's own watch or mark, beside the watches on the folders above
  // it that follow its path (and, for marks, the folder's own inotify watch).
  const int above = static_cast<int>(std::count(tmp.path().begin(), tmp.path().end(), '/')) + 1;
  for (const char *backend : {"inotify", "fanotify-marks"}) {
    SCOPED_TRACE(backend);
    RunSettings settings{{{"DIRSENTRY_BACKEND", backend}}};
    int empty_cost;
    {
      ProgramRun run({tmp / "empty"}, settings);
      ASSERT_TRUE(run.wait_until_watching()) << run.err();
      empty_cost = held_by(run);
    }
    EXPECT_GE(empty_cost, 1);
    EXPECT_LE(empty_cost, above + 2);
    {
      ProgramRun run({"--stats", tmp / "full"}, settings);
      ASSERT_TRUE(probe_until_reported(run, tmp / "full", tmp / "full/\n")) << run.err();
      EXPECT_NE(run.err().find("watching 1 folder ("), std::string::npos) << run.err();
      EXPECT_EQ(held_by(run), empty_cost);
      // A change below the folder prints nothing; one in it prints the folder.
      write_file(tmp / "full/d3/inner/f");
      write_file(tmp / "full/d7/f");
      EXPECT_EQ(
          1u, reports_of_one_change(run, tmp / "full/new-" + std::string(backend), tmp / "full/\n"))
          << run.out();
      run.signal(SIGTERM);
      EXPECT_EQ(run.wait_exit(), 0);
      for (const std::string &line : records(run.out())) EXPECT_EQ(line, tmp / "full/");
      EXPECT_EQ(stats_of(run).rfind("stats: subscriptions=1 platform_streams=1 ", 0), 0u)
          << run.err();
    }
    // With -r the same tree costs a watch or mark per folder.
    ProgramRun whole({"-r", tmp / "full"}, settings);
    ASSERT_TRUE(whole.wait_until_watching()) << whole.err();
    EXPECT_GE(held_by(whole), 81);
  }
}

TEST(FolderWatch, ReportsFoldersNamedInEveryUnicodeFormAsOnDisk) {
  TempDir tmp;
  struct Case {
    const char *form;
    std::string name;
  } cases[] = {
      {"decomposed", "e\xcc\x81t\xc3\xa9-NFD-e\xcc\x81"},
      {"composed", "\xc3\xa9t\xc3\xa9"},
      {"mixed",
       "\xc3\xa9t"
       "e\xcc\x81"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.form);
    const std::string folder = tmp / c.name;
    make_folder(folder);
    for (const char *backend : {"inotify", "fanotify"}) {
      SCOPED_TRACE(backend);
      ProgramRun run({"--json", folder}, {{{"DIRSENTRY_BACKEND", backend}}});
      const std::string line = "\"path\":\"" + folder + "/\"";
      ASSERT_TRUE(probe_until_reported(run, folder, line)) << run.err();
      EXPECT_EQ(1u, reports_of_one_change(run, folder + "/f-" + backend, line)) << run.out();
      EXPECT_NE(run.out().find("\"watch\":\"" + folder + "/\""), std::string::npos) << run.out();
    }
  }
}

// A file operand is watched as that file, with and without -r and -f: its
// writes are printed by its own path.
TEST(FolderWatch, AFileOperandPrintsItsOwnChanges) {
  TempDir tmp;
  write_file(tmp / "config");
  write_file(tmp / "beside");
  struct Case {
    std::vector<std::string> args;
    std::string printed;
  };
  const Case cases[] = {
      {{tmp / "config"}, tmp / "config\n"},
      {{"-r", tmp / "config"}, tmp / "config\n"},
      {{"-f", tmp / "config"}, "modified " + tmp / "config\n"},
      {{"-r", "-f", tmp / "config"}, "modified " + tmp / "config\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.front());
    ProgramRun run(c.args);
    ASSERT_TRUE(run.wait_until_watching()) << run.err();
    write_file(tmp / "beside");
    write_file(tmp / "config");
    EXPECT_TRUE(run.wait_for_out(c.printed)) << run.out() << run.err();
    EXPECT_EQ(std::string::npos, run.out().find("beside")) << run.out();
  }
}

// A thousand plain operands, as root on the whole-file-system mark's backend,
// share the process's fanotify group rather than take one each (128 a user
// by default), each folder on a mark of its own from the start rather than
// on the file system's (whose every record the process would read), and a
// change reaches its own folder's stream.
TEST(FolderWatch, AThousandOperandsShareOneFanotifyGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "the whole-file-system mark needs root";
  constexpr int kOperands = 1000;
  TempDir tmp;
  std::vector<std::string> args;
  for (int i = 0; i < kOperands; ++i) {
    args.push_back(tmp / ("A" + std::to_string(i)));
    make_folder(args.back());
  }
  ProgramRun run(args, RunSettings{{{"DIRSENTRY_BACKEND", "fanotify-filesystem"}}});
  ASSERT_TRUE(run.wait_until_watching(60)) << run.err();
  const KernelWatches held = kernel_watches(run.pid());
  EXPECT_LE(held.fanotify_groups, 2);
  EXPECT_EQ(held.fanotify_marks, kOperands);
  const std::string last = tmp / ("A" + std::to_string(kOperands - 1));
  write_file(last + "/f");
  EXPECT_TRUE(run.wait_for_out(last + "/\n")) << run.out() << run.err();
}

TEST(FolderWatch, OperandsNamingOneFolderAreWatchedOnce) {
  TempDir tmp;
  make_folder(tmp / "dir");
  make_folder(tmp / "dir/sub");
  ASSERT_EQ(symlink("dir", (tmp / "link").c_str()), 0);
  const std::vector<std::string> same = {tmp / "dir", tmp / "dir/", tmp / "dir/sub/..",
                                         tmp / "link", tmp / "./dir"};
  struct Case {
    const char *what;
    std::vector<std::string> options;
    std::string stats;
  } cases[] = {
      {"alone", {}, "stats: subscriptions=1 platform_streams=1 "},
      {"with -r", {"-r"}, "stats: subscriptions=1 platform_streams=1 "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = c.options;
    args.push_back("--stats");
    args.insert(args.end(), same.begin(), same.end());
    ProgramRun run(args);
    ASSERT_TRUE(probe_until_reported(run, tmp / "dir", tmp / "dir/\n")) << run.err();
    // The first spelling is the one kept.
    EXPECT_EQ(1u, reports_of_one_change(run, tmp / "dir/f " + c.what, tmp / "dir/\n")) << run.out();
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait_exit(), 0);
    EXPECT_EQ(stats_of(run).rfind(c.stats, 0), 0u) << run.err();
  }
}
