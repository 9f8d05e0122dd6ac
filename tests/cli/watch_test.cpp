// The program on real folders: what it prints, in each format.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "json_reader.h"
#include "program_run.h"
#include "temp_folder.h"
#include "watch_support.h"

TEST(Watch, PrintsTheFolderOfAChange) {
  TempFolder tmp;
  ProgramRun run({tmp.path()});
  ASSERT_TRUE(run.wait_until_watching()) << run.err();
  EXPECT_NE(run.err().find("watching 1 folder ("), std::string::npos) << run.err();
  ASSERT_TRUE(change_until_reported(run, tmp.at("file"), tmp.path() + "/\n")) << run.out();
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait_exit(), 0);
  for (const std::string &line : records(run.out())) EXPECT_EQ(line, tmp.path() + "/");
}

TEST(Watch, NestedFoldersGivenTogetherEachGetTheirOwnLines) {
  TempFolder tmp;
  make_folder(tmp.at("inner"));
  ProgramRun run({"--stats", tmp.path(), tmp.at("inner")});
  ASSERT_TRUE(run.wait_until_watching()) << run.err();
  ASSERT_TRUE(change_until_reported(run, tmp.at("inner/f"), tmp.path() + "/inner/\n"));
  ASSERT_TRUE(change_until_reported(run, tmp.at("g"), tmp.path() + "/\n"));
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait_exit(), 0);
  // Without -r each folder has a platform stream of its own, for that folder alone.
  EXPECT_NE(run.err().find("stats: subscriptions=2 platform_streams=2 "), std::string::npos)
      << run.err();
}

TEST(Watch, ReportsThePathAsTypedThroughALinkInAnotherCase) {
  TempFolder tmp;
  make_folder(tmp.at("Data"));
  ASSERT_EQ(symlink("Data", tmp.at("data").c_str()), 0);
  ProgramRun run({tmp.at("data")});
  ASSERT_TRUE(run.wait_until_watching()) << run.err();
  ASSERT_TRUE(change_until_reported(run, tmp.at("Data/f"), tmp.path() + "/data/\n")) << run.out();
  EXPECT_EQ(run.out().find("/Data/"), std::string::npos) << run.out();
}

TEST(Watch, CountEndsTheRunAfterThatManyNotifications) {
  TempFolder tmp;
  ProgramRun run({"--count", "2", tmp.path()});
  ASSERT_TRUE(run.wait_until_watching()) << run.err();
  for (int i = 0; i < 40 && !run.read_until([] { return false; }, 0.25); ++i)
    write_file(tmp.at("f"));
  EXPECT_EQ(run.wait_exit(), 0);
  EXPECT_EQ(records(run.out()).size(), 2u) << run.out();
}

TEST(Watch, TimeoutExitsWithItsOwnStatusWhenNothingArrives) {
  TempFolder tmp;
  std::string out, err;
  EXPECT_EQ(run_to_end({"--timeout", "0.3", tmp.path()}, out, err), 2) << err;
  // The platform may report a folder made just before its watch started.
  for (const std::string &line : records(out)) EXPECT_EQ(line, tmp.path() + "/");
}

TEST(Watch, OptionsMayFollowTheFolders) {
  TempFolder tmp;
  std::string out, err;
  EXPECT_EQ(run_to_end({tmp.path(), "--timeout", "0.2", "--quiet"}, out, err), 2) << err;
  EXPECT_EQ(err, "");
  EXPECT_EQ(run_to_end({"--timeout", "0.2", "--", "--quiet"}, out, err), 3) << err;
}

TEST(Watch, NullFormatWritesRawPathsEndedByNul) {
  TempFolder tmp;
  std::string odd = tmp.at("new\nline\\");
  make_folder(odd);
  ProgramRun run({"-0", odd});
  ASSERT_TRUE(run.wait_until_watching()) << run.err();
  ASSERT_TRUE(change_until_reported(run, odd + "/f", odd + "/" + std::string(1, '\0')));
  for (const std::string &record : records(run.out(), '\0')) EXPECT_EQ(record, odd + "/");
}

TEST(Watch, PlainFormatEscapesANewlineInAName) {
  TempFolder tmp;
  std::string odd = tmp.at("new\nline\\");
  make_folder(odd);
  ProgramRun run({odd});
  ASSERT_TRUE(run.wait_until_watching()) << run.err();
  ASSERT_TRUE(change_until_reported(run, odd + "/f", tmp.path() + "/new\\nline\\\\/\n"))
      << run.out();
}

TEST(Watch, JsonRecordsParseBackToTheDeliveredPaths) {
  TempFolder tmp;
  std::string odd = tmp.at("new\nline \"q\"");
  make_folder(odd);
  ProgramRun run({"--json", tmp.path(), odd});
  ASSERT_TRUE(run.wait_until_watching()) << run.err();
  ASSERT_TRUE(change_until_reported(run, odd + "/f", "\\\"q\\\"/\""));
  ASSERT_TRUE(change_until_reported(run, tmp.at("g"), "\"path\":\"" + tmp.path() + "/\""));
  bool saw_odd = false, saw_top = false;
  for (const std::string &line : records(run.out())) {
    auto object = parse_flat_object(line);
    ASSERT_TRUE(object) << line;
    ASSERT_EQ(object->count("time"), 1u);
    std::string path = exact_value(*object, "path");
    std::string watch = exact_value(*object, "watch");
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
  TempFolder tmp;
  make_folder(tmp.at("Data"));
  make_folder(tmp.at("data"));
  // Both join the platform stream of the folder that holds them.
  ProgramRun run({"--json", tmp.path(), tmp.at("Data"), tmp.at("data")});
  ASSERT_TRUE(run.wait_until_watching()) << run.err();
  ASSERT_TRUE(change_until_reported(run, tmp.at("data/f"), "/data/\"}"));
  ASSERT_TRUE(change_until_reported(run, tmp.at("Data/f"), "/Data/\"}"));
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait_exit(), 0);
  for (const std::string &line : records(run.out())) {
    auto object = parse_flat_object(line);
    ASSERT_TRUE(object) << line;
    EXPECT_EQ(object->at("watch"), object->at("path")) << "delivered through the wrong folder";
  }
}
