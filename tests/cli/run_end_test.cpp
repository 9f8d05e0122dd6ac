// How a watch ends by itself: its output's reader, and --timeout's quiet spell;
// and what it watches when given no folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include "file_changes.h"
#include "program_run.h"
#include "temp_dir.h"
#include "watch_support.h"

TEST(RunEnd, ExitsWith74WhenStandardOutputCannotBeWritten) {
  TempDir tmp;
  RunSettings settings;
  settings.out_file = "/dev/full";
  ProgramRun run({tmp.path()}, settings);
  ASSERT_TRUE(run.wait_until_watching()) << run.err();
  write_file(tmp / "f");
  EXPECT_EQ(run.wait_exit(), 74) << run.err();
  EXPECT_NE(run.err().find("dirsentry: cannot write the output: "), std::string::npos) << run.err();
}

TEST(RunEnd, ExitsWith0WhenTheReaderGoesAway) {
  TempDir tmp;
  ProgramRun run({tmp.path()});
  ASSERT_TRUE(probe_until_reported(run, tmp.path(), tmp.path() + "/\n")) << run.err();
  run.stop_reading_out();
  write_file(tmp / "f");
  EXPECT_EQ(run.wait_exit(), 0) << run.err();
  EXPECT_EQ(run.err().find("cannot write"), std::string::npos) << run.err();
}

TEST(RunEnd, WatchesTheCurrentFolderWhenGivenNone) {
  TempDir tmp;
  RunSettings settings;
  settings.working_folder = tmp.path();
  ProgramRun run({}, settings);
  ASSERT_TRUE(probe_until_reported(run, tmp.path(), tmp.path() + "/\n")) << run.err();
  EXPECT_NE(run.err().find("watching 1 folder ("), std::string::npos) << run.err();
  EXPECT_EQ(1u, reports_of_one_change(run, tmp / "f", tmp.path() + "/\n")) << run.out();
  for (const std::string &line : records(run.out())) EXPECT_EQ(line, tmp.path() + "/");
}

// Changes spaced well inside the timeout, for longer than it in all: each one
// starts the quiet spell again, and the run ends only after the last.
TEST(RunEnd, TimeoutIsCountedAgainFromEachNotification) {
  TempDir tmp;
  ProgramRun run({"--timeout", "2", tmp.path()});
  ASSERT_TRUE(run.wait_until_watching()) << run.err();
  const std::string line = tmp.path() + "/\n";
  for (int i = 0; i < 10; ++i) {
    const size_t before = occurrences(run.out(), line);
    write_file(tmp / "f" + std::to_string(i));
    ASSERT_TRUE(run.read_until([&] { return occurrences(run.out(), line) > before; }))
        << "change " << i << " unreported or the run ended early: " << run.err();
    run.read_until([] { return false; }, 0.5);
  }
  EXPECT_EQ(run.wait_exit(), 2) << run.err();
}
