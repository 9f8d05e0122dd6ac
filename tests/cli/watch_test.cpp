// The program on real folders: what it prints, in each format.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_changes.h"
#include "json_reader.h"
#include "program_run.h"
#include "temp_dir.h"
#include "watch_support.h"

TEST(Watch, PrintsTheFolderOfAChange) {
  TempDir tmp;
  ProgramRun run({tmp.path()});
  ASSERT_TRUE(probe_until_reported(run, tmp.path(), tmp.path() + "/\n")) << run.err();
  // The probe returns only after the "watching" line, so that line is already in err and needs no
  // wait of its own.
  EXPECT_NE(run.err().find("watching 1 folder ("), std::string::npos) << run.err();
  EXPECT_EQ(1u, reports_of_one_change(run, tmp / "file", tmp.path() + "/\n")) << run.out();
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait_exit(), 0);
  // This holds for the probe's records too: each names the folder, as "/tmp/x/", and not the file
  // in it that changed.
  for (const std::string &line : records(run.out())) EXPECT_EQ(line, tmp.path() + "/");
}

TEST(Watch, NestedFoldersGivenTogetherEachGetTheirOwnLines) {
  TempDir tmp;
  make_folder(tmp / "inner");
  ProgramRun run({"--stats", tmp.path(), tmp / "inner"});
  ASSERT_TRUE(probe_until_reported(run, tmp.path(), tmp.path() + "/\n")) << run.err();
  EXPECT_EQ(1u, reports_of_one_change(run, tmp / "inner/f", tmp.path() + "/inner/\n")) << run.out();
  // The inner folder's records can't be counted here: "/tmp/x/inner/" has an "i" after "/tmp/x/"
  // where the expected text has the newline.
  EXPECT_EQ(1u, reports_of_one_change(run, tmp / "g", tmp.path() + "/\n")) << run.out();
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait_exit(), 0);
  // Without -r each folder has a platform stream of its own, for that folder alone.
  EXPECT_NE(run.err().find("stats: subscriptions=2 platform_streams=2 "), std::string::npos)
      << run.err();
}

TEST(Watch, ReportsThePathAsTypedThroughALinkInAnotherCase) {
  TempDir tmp;
  make_folder(tmp / "Data");
  // The target is relative, so the link resolves inside the temporary folder. The two names differ
  // only in case, so the test needs a file system that tells them apart.
  ASSERT_EQ(symlink("Data", (tmp / "data").c_str()), 0);
  ProgramRun run({tmp / "data"});
  // The probe makes its files through the real name, "Data", while the expected record has the
  // name given on the command line, "data".
  ASSERT_TRUE(probe_until_reported(run, tmp / "Data", tmp.path() + "/data/\n")) << run.err();
  EXPECT_EQ(1u, reports_of_one_change(run, tmp / "Data/f", tmp.path() + "/data/\n")) << run.out();
  EXPECT_EQ(run.out().find("/Data/"), std::string::npos) << run.out();
}

TEST(Watch, CountEndsTheRunAfterThatManyNotifications) {
  TempDir tmp;
  ProgramRun run({"--count", "2", tmp.path()});
  // No probe here: the notifications it caused would use up the count of 2, and the run could end
  // before the first measured change.
  ASSERT_TRUE(run.wait_until_watching()) << run.err();
  // Two changes, each reported before the next, and the run ends by itself.
  EXPECT_EQ(1u, reports_of_one_change(run, tmp / "f1", tmp.path() + "/\n")) << run.out();
  // Written directly, because this change is the one that ends the program. The exit status and
  // the total of 2 records show that it was reported.
  write_file(tmp / "f2");
  EXPECT_EQ(run.wait_exit(), 0);
  EXPECT_EQ(records(run.out()).size(), 2u) << run.out();
}

TEST(Watch, TimeoutExitsWithItsOwnStatusWhenNothingArrives) {
  TempDir tmp;
  std::string out, err;
  EXPECT_EQ(run_to_end({"--timeout", "0.3", tmp.path()}, out, err), 2) << err;
  // The platform may report a folder made just before its watch started.
  for (const std::string &line : records(out)) EXPECT_EQ(line, tmp.path() + "/");
}

TEST(Watch, OptionsMayFollowTheFolders) {
  TempDir tmp;
  std::string out, err;
  EXPECT_EQ(run_to_end({tmp.path(), "--timeout", "0.2", "--quiet"}, out, err), 2) << err;
  EXPECT_EQ(err, "");
  // After "--" an argument is a folder even if it begins with dashes. The folder "--quiet" does
  // not exist, so the status is 3 and not the 2 of a timeout.
  EXPECT_EQ(run_to_end({"--timeout", "0.2", "--", "--quiet"}, out, err), 3) << err;
}

TEST(Watch, NullFormatWritesRawPathsEndedByNul) {
  TempDir tmp;
  std::string odd = tmp / "new\nline\\";
  make_folder(odd);
  ProgramRun run({"-0", odd});
  // The NUL is added as a string of length one, because appending the literal "\0" would add
  // nothing: it reads as an empty C string.
  const std::string record = odd + "/" + std::string(1, '\0');
  ASSERT_TRUE(probe_until_reported(run, odd, record)) << run.err();
  EXPECT_EQ(1u, reports_of_one_change(run, odd + "/f", record));
  // Splitting at NUL keeps the newline inside the name as part of the record; a split at newlines
  // would cut each record in two.
  for (const std::string &record : records(run.out(), '\0')) EXPECT_EQ(record, odd + "/");
}

TEST(Watch, PlainFormatEscapesANewlineInAName) {
  TempDir tmp;
  std::string odd = tmp / "new\nline\\";
  make_folder(odd);
  ProgramRun run({odd});
  // In the expected line the name's newline is a backslash and an "n", and its one backslash is
  // two. Only the last newline is a real one, the end of the record.
  const std::string line = tmp.path() + "/new\\nline\\\\/\n";
  ASSERT_TRUE(probe_until_reported(run, odd, line)) << run.err();
  EXPECT_EQ(1u, reports_of_one_change(run, odd + "/f", line)) << run.out();
}

TEST(Watch, JsonRecordsParseBackToTheDeliveredPaths) {
  TempDir tmp;
  std::string odd = tmp / "new\nline \"q\"";
  make_folder(odd);
  ProgramRun run({"--json", tmp.path(), odd});
  // The closing quote keeps the odd folder out of this count: its path also begins with the top
  // folder's, but goes on after the slash.
  const std::string top = "\"path\":\"" + tmp.path() + "/\"";
  ASSERT_TRUE(probe_until_reported(run, tmp.path(), top)) << run.err();
  EXPECT_EQ(1u, reports_of_one_change(run, odd + "/f", "\\\"q\\\"/\"}")) << run.out();
  EXPECT_EQ(1u, reports_of_one_change(run, tmp / "g", top)) << run.out();
  bool saw_odd = false, saw_top = false;
  for (const std::string &line : records(run.out())) {
    auto object = parse_flat_object(line);
    ASSERT_TRUE(object) << line;
    ASSERT_EQ(object->count("time"), 1u);
    std::string path = exact_value(*object, "path");
    std::string watch = exact_value(*object, "watch");
    // Both folders are watched, and a change in one must come through that folder's own watch, not
    // through the one above it.
    EXPECT_EQ(path, watch);
    saw_odd = saw_odd || path == odd + "/";
    saw_top = saw_top || path == tmp.path() + "/";
  }
  EXPECT_TRUE(saw_odd && saw_top) << run.out();
}

TEST(Watch, VersionAndHelp) {
  std::string out, err;
  EXPECT_EQ(run_to_end({"--version"}, out, err), 0);
  EXPECT_EQ(out, std::string("dirsentry ") + DIRSENTRY_VERSION + "\n");
  EXPECT_EQ(run_to_end({"--help"}, out, err), 0);
  for (const char *part : {"--recursive", "--json", "--timeout", "Exit status", "64"})
    EXPECT_NE(out.find(part), std::string::npos) << part;
}

TEST(Watch, FoldersWhoseNamesDifferOnlyInCaseAreKeptApart) {
  TempDir tmp;
  make_folder(tmp / "Data");
  make_folder(tmp / "data");
  // Both join the platform stream of the folder that holds them.
  ProgramRun run({"--json", tmp.path(), tmp / "Data", tmp / "data"});
  ASSERT_TRUE(probe_until_reported(run, tmp.path(), "\"path\":\"" + tmp.path() + "/\""))
      << run.err();
  // The search is case-sensitive, so a record of "/Data/" does not count here, nor one of "/data/"
  // in the next check.
  EXPECT_EQ(1u, reports_of_one_change(run, tmp / "data/f", "/data/\"}")) << run.out();
  EXPECT_EQ(1u, reports_of_one_change(run, tmp / "Data/f", "/Data/\"}")) << run.out();
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait_exit(), 0);
  for (const std::string &line : records(run.out())) {
    auto object = parse_flat_object(line);
    ASSERT_TRUE(object) << line;
    EXPECT_EQ(object->at("watch"), object->at("path")) << "delivered through the wrong folder";
  }
}

TEST(Watch, AnUnknownBackendIsWarnedAboutOnceAndTheChoiceMadeAsUsual) {
  TempDir tmp;
  make_folder(tmp / "a");
  make_folder(tmp / "b");
  std::string out, err;
  // Two folders apart, so two platform streams choose a backend.
  EXPECT_EQ(run_to_end({"--timeout", "0.2", "--stats", tmp / "a", tmp / "b"}, out, err,
                       {{{"DIRSENTRY_BACKEND", "no-such-backend"}}}),
            2)
      << err;
  const std::string warning =
      "dsplatform: DIRSENTRY_BACKEND=no-such-backend is not one of inotify, fanotify, "
      "fanotify-filesystem, fanotify-marks; choosing as if it were not set\n";
  EXPECT_EQ(1u, occurrences(err, warning)) << err;
  // The space after the 2 is part of the match, so that a value such as 20 would not pass.
  EXPECT_NE(err.find(" platform_streams=2 "), std::string::npos) << err;
}
