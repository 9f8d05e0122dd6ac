// -r: whole trees, folders that come and go, one whole-tree subscription per
// folder operand and one platform stream per tree.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_changes.h"
#include "program_run.h"
#include "temp_dir.h"
#include "watch_support.h"

namespace {

std::string stats_of(const ProgramRun &run) {
  size_t at = run.err().find("stats: ");
  if (at == std::string::npos) return "<no stats>";
  return run.err().substr(at, run.err().find('\n', at) - at);
}

}  // namespace

TEST(Recursive, WatchesEveryFolderOfTheTreeThroughOneStream) {
  TempDir tmp;
  for (const char *f : {"a", "a/b", "a/b/c", "d"}) make_folder(tmp / f);
  ASSERT_EQ(symlink("a", (tmp / "link").c_str()), 0);  // not followed
  // A backend that watches folder by folder counts them; the whole-file-system
  // mark watches the tree as one.
  for (auto [backend, watching] : {std::pair{"inotify", "watching 5 folders ("},
                                   std::pair{"fanotify-filesystem", "watching 1 tree ("}}) {
    SCOPED_TRACE(backend);
    ProgramRun run({"-r", "--stats", tmp.path()}, {{{"DIRSENTRY_BACKEND", backend}}});
    // No change is measured in "a" itself: cookies go there.
    const CookieFolder cookies{tmp / "a", tmp / "a/\n"};
    ASSERT_TRUE(probe_until_reported(run, tmp.path(), tmp.path() + "/\n", cookies)) << run.err();
    EXPECT_NE(run.err().find(watching), std::string::npos) << run.err();
    EXPECT_EQ(1u, reports_of_one_change(run, tmp / "a/b/c/f", tmp.path() + "/a/b/c/\n", cookies))
        << run.out();
    EXPECT_EQ(1u, reports_of_one_change(run, tmp / "d/f", tmp.path() + "/d/\n", cookies))
        << run.out();
    EXPECT_EQ(run.out().find("/link/"), std::string::npos);
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait_exit(), 0);
    EXPECT_EQ(stats_of(run).rfind("stats: subscriptions=1 platform_streams=1 ", 0), 0u)
        << stats_of(run);
    for (const char *made : {"a/b/c/f", "d/f"}) unlink((tmp / made).c_str());
  }
}

TEST(Recursive, FollowsAFolderMadeLaterAndLetsItGoWhenRemoved) {
  TempDir tmp;
  make_folder(tmp / ".cookies");
  const CookieFolder cookies{tmp / ".cookies", tmp / ".cookies/\n"};
  ProgramRun run({"-r", "--stats", tmp.path()});
  ASSERT_TRUE(probe_until_reported(run, tmp.path(), tmp.path() + "/\n", cookies)) << run.err();

  // A folder just made may be reported for being new as well as for its change.
  make_folder(tmp / "later");
  make_folder(tmp / "later/deep");
  EXPECT_LE(
      1u, reports_of_one_change(run, tmp / "later/deep/f", tmp.path() + "/later/deep/\n", cookies))
      << run.out();
  EXPECT_EQ(1u, reports_of_one_change(run, tmp / "later/f", tmp.path() + "/later/\n", cookies))
      << run.out();

  ASSERT_EQ(unlink((tmp / "later/deep/f").c_str()), 0);
  ASSERT_EQ(rmdir((tmp / "later/deep").c_str()), 0);
  ASSERT_EQ(unlink((tmp / "later/f").c_str()), 0);
  ASSERT_EQ(rmdir((tmp / "later").c_str()), 0);
  // Made again under the same name, it is followed again.
  make_folder(tmp / "later");
  EXPECT_LE(1u, reports_of_one_change(run, tmp / "later/again", tmp.path() + "/later/\n", cookies))
      << run.out();
  ASSERT_EQ(unlink((tmp / "later/again").c_str()), 0);
  ASSERT_EQ(rmdir((tmp / "later").c_str()), 0);
  EXPECT_EQ(1u, reports_of_one_change(run, tmp / "top", tmp.path() + "/\n", cookies)) << run.out();

  run.signal(SIGTERM);
  EXPECT_EQ(run.wait_exit(), 0);
  EXPECT_EQ(stats_of(run).rfind("stats: subscriptions=1 platform_streams=1 ", 0), 0u)
      << stats_of(run);
}

TEST(Recursive, FollowsNewFoldersOfATreeTypedThroughALink) {
  TempDir tmp;
  make_folder(tmp / "Data");
  make_folder(tmp / "Data/.cookies");
  ASSERT_EQ(symlink("Data", (tmp / "data").c_str()), 0);
  const CookieFolder cookies{tmp / "Data/.cookies", tmp / "data/.cookies/\n"};
  ProgramRun run({"-r", tmp / "data"});
  ASSERT_TRUE(probe_until_reported(run, tmp / "Data", tmp.path() + "/data/\n", cookies))
      << run.err();
  make_folder(tmp / "Data/New");
  EXPECT_LE(1u,
            reports_of_one_change(run, tmp / "Data/New/f", tmp.path() + "/data/New/\n", cookies))
      << run.out();
  EXPECT_EQ(run.out().find("/Data/"), std::string::npos) << run.out();
}

// Told by name and counted.
TEST(Recursive, ASubfolderThatCannotBeReadIsReportedAndLeftOut) {
  TempDir tmp;
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  make_folder(tmp / "open");
  make_folder(tmp / "locked");
  make_folder(tmp / "locked/inside");
  make_folder(tmp / ".cookies");
  const CookieFolder cookies{tmp / ".cookies", tmp / ".cookies/\n"};
  ASSERT_EQ(chmod((tmp / "locked").c_str(), 0), 0);
  ProgramRun run({"-r", tmp.path()}, RunSettings{{}, true});
  ASSERT_TRUE(probe_until_reported(run, tmp.path(), tmp.path() + "/\n", cookies)) << run.err();
  EXPECT_NE(run.err().find("dirsentry: rescan '" + tmp.path() + "/locked/': "), std::string::npos)
      << run.err();
  EXPECT_NE(run.err().find("warning: 1 folder could not be watched: permission denied"),
            std::string::npos)
      << run.err();
  EXPECT_NE(run.err().find("watching 3 of 4 folders ("), std::string::npos) << run.err();
  EXPECT_EQ(1u, reports_of_one_change(run, tmp / "open/f", tmp.path() + "/open/\n", cookies))
      << run.out();
}

// The platform cannot name a folder whose path is not UTF-8; a change in one
// is not lost: the tree's top is reported, and to be rescanned.
TEST(Recursive, AChangeInAFolderWhoseNameIsNotUtf8IsAToldRescanOfTheTree) {
  TempDir tmp;
  make_folder(tmp / "raw\xff");
  make_folder(tmp / "raw\xff/below");
  make_folder(tmp / ".cookies");
  const CookieFolder cookies{tmp / ".cookies", tmp / ".cookies/\n"};
  for (const char *backend : {"inotify", "fanotify"}) {
    SCOPED_TRACE(backend);
    ProgramRun run({"-r", "--stats", tmp.path()}, {{{"DIRSENTRY_BACKEND", backend}}});
    ASSERT_TRUE(probe_until_reported(run, tmp.path(), tmp.path() + "/\n", cookies)) << run.err();
    EXPECT_LE(1u, reports_of_one_change(run, tmp / "raw\xff/below/" + backend, tmp.path() + "/\n",
                                        cookies))
        << run.out();
    ASSERT_TRUE(run.read_until([&] {
      return run.err().find("dirsentry: rescan '" + tmp.path() + "/': ") != std::string::npos;
    })) << run.err();
    EXPECT_EQ(run.out().find("raw"), std::string::npos) << run.out();
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait_exit(), 0);
    EXPECT_EQ(stats_of(run).rfind("stats: subscriptions=1 ", 0), 0u) << stats_of(run);
  }
}

TEST(Recursive, ATreeRemovedAndMadeAgainIsWatchedAgain) {
  TempDir tmp;
  std::string root = tmp / "root";
  make_folder(root);
  make_folder(root + "/gone");
  ProgramRun run({"-r", "--stats", root});
  ASSERT_TRUE(probe_until_reported(run, root, root + "/\n")) << run.err();
  ASSERT_EQ(rmdir((root + "/gone").c_str()), 0);
  ASSERT_EQ(rmdir(root.c_str()), 0);
  make_folder(root);
  make_folder(root + "/back");
  EXPECT_LE(1u, reports_of_one_change(run, root + "/back/f", root + "/back/\n")) << run.out();
  EXPECT_NE(run.err().find("dirsentry: the watched folder '" + root +
                           "/' was moved, removed or made again: watching goes on at that path"),
            std::string::npos)
      << run.err();
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait_exit(), 0);
  EXPECT_EQ(stats_of(run).rfind("stats: subscriptions=1 ", 0), 0u) << stats_of(run);
}

// Folders named in decomposed, composed or mixed form, found inside the tree
// or given as the operand in either form: reported with the name on disk.
TEST(Recursive, ReportsFoldersNamedInEveryUnicodeFormAsOnDisk) {
  const std::string e_nfd = "e\xcc\x81", e_nfc = "\xc3\xa9";
  struct Case {
    const char *form;
    std::string on_disk, other_form;
  } cases[] = {
      {"decomposed", "d" + e_nfd + "j" + e_nfd, "d" + e_nfc + "j" + e_nfc},
      {"composed", "c" + e_nfc, "c" + e_nfd},
      {"mixed", e_nfc + "t" + e_nfd, e_nfc + "t" + e_nfc},
  };
  TempDir tmp;
  // Cookies go in a folder of their own in each folder a watch starts from.
  auto cookies_of = [](const std::string &folder) {
    return CookieFolder{folder + "/.cookies", "\"path\":\"" + folder + "/.cookies/\""};
  };
  make_folder(tmp / ".cookies");
  for (const Case &c : cases) {
    make_folder(tmp / c.on_disk);
    make_folder(tmp / c.on_disk + "/" + c.on_disk);
    make_folder(tmp / c.on_disk + "/.cookies");
  }
  int made = 0;
  auto change = [&](ProgramRun &run, const Case &c, const CookieFolder &cookies) {
    const std::string inner = tmp / c.on_disk + "/" + c.on_disk;
    return reports_of_one_change(run, inner + "/f" + std::to_string(made++),
                                 "\"path\":\"" + inner + "/\"", cookies);
  };
  for (const char *backend : {"inotify", "fanotify"}) {
    SCOPED_TRACE(backend);
    RunSettings settings{{{"DIRSENTRY_BACKEND", backend}}};
    {
      ProgramRun run({"-r", "--json", tmp.path()}, settings);
      ASSERT_TRUE(probe_until_reported(run, tmp.path(), "\"path\":\"" + tmp.path() + "/\"",
                                       cookies_of(tmp.path())))
          << run.err();
      for (const Case &c : cases)
        EXPECT_EQ(1u, change(run, c, cookies_of(tmp.path()))) << c.form << run.out();
    }
    for (const Case &c : cases) {
      SCOPED_TRACE(c.form);
      ProgramRun run({"-r", "--json", tmp / c.other_form}, settings);
      const std::string folder = tmp / c.on_disk;
      ASSERT_TRUE(
          probe_until_reported(run, folder, "\"path\":\"" + folder + "/\"", cookies_of(folder)))
          << run.err();
      EXPECT_EQ(1u, change(run, c, cookies_of(folder))) << run.out();
      EXPECT_NE(run.out().find("\"watch\":\"" + folder + "/\""), std::string::npos) << run.out();
    }
  }
}

// -r /t /t/Data: a change below both is reported once for each; a folder
// named like an operand in another case belongs to the other tree only.
TEST(Recursive, OverlappingOperandsReportOncePerOperandAndKeepCasesApart) {
  TempDir tmp;
  for (const char *f : {"Data", "Data/in", "data", ".cookies"}) make_folder(tmp / f);
  // Both trees are one platform stream, so the cookies of the outer one
  // come after everything the kernel told either before them.
  const CookieFolder cookies{tmp / ".cookies", "\"path\":\"" + tmp / ".cookies/" + "\""};
  ProgramRun run({"-r", "--json", "--stats", tmp.path(), tmp / "Data"});
  ASSERT_TRUE(
      probe_until_reported(run, tmp / "Data/in", "\"path\":\"" + tmp / "Data/in/" + "\"", cookies))
      << run.err();
  const std::string in = "\"path\":\"" + tmp / "Data/in/" + "\"";
  EXPECT_EQ(2u, reports_of_one_change(run, tmp / "Data/in/f", in, cookies)) << run.out();
  EXPECT_EQ(
      1u, reports_of_one_change(run, tmp / "data/f", "\"path\":\"" + tmp / "data/" + "\"", cookies))
      << run.out();
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait_exit(), 0);
  EXPECT_EQ(stats_of(run).rfind("stats: subscriptions=2 platform_streams=1 ", 0), 0u)
      << stats_of(run);
  for (const std::string &record : records(run.out())) {
    if (record.find("\"path\":\"" + tmp / "data/" + "\"") != std::string::npos) {
      EXPECT_NE(record.find("\"watch\":\"" + tmp.path() + "/\""), std::string::npos) << record;
    }
  }
}

// A watched folder removed and made again: flagged by name in JSON records,
// and told on standard error beside plain output.
TEST(Recursive, ARootRemovedAndMadeAgainIsFlaggedInRecordsAndToldBesidePlainOutput) {
  for (std::string format : {"--json", ""}) {
    SCOPED_TRACE(format);
    TempDir tmp;
    const std::string root = tmp / "root";
    make_folder(root);
    std::vector<std::string> args = {"-r", root};
    if (!format.empty()) args.insert(args.begin(), format);
    ProgramRun run(args);
    ASSERT_TRUE(probe_until_reported(run, root, format.empty() ? root + "/\n" : root + "/\"}"))
        << run.err();
    ASSERT_EQ(rmdir(root.c_str()), 0);
    make_folder(root);
    EXPECT_LE(
        1u, reports_of_one_change(run, root + "/f", format.empty() ? root + "/\n" : root + "/\"}"))
        << run.out();
    if (!format.empty()) {
      ASSERT_TRUE(run.read_until([&] {
        return run.out().find("\"path\":\"" + root + "/\",\"root_changed\":true}") !=
               std::string::npos;
      })) << run.out();
      EXPECT_EQ(run.err().find("was moved"), std::string::npos) << run.err();
    } else {
      ASSERT_TRUE(run.read_until([&] {
        return run.err().find("dirsentry: the watched folder '" + root + "/' was moved") !=
               std::string::npos;
      })) << run.err();
    }
  }
}

// The whole file system as one tree: as root on the whole-file-system mark,
// the cheapest case. Other changes on the machine are reported too, so this
// test looks only for its own.
TEST(Recursive, TheRootFolderAsOneTree) {
  if (geteuid() != 0) GTEST_SKIP() << "the whole-file-system mark needs root";
  TempDir tmp;
  ProgramRun run({"-r", "--stats", "/"}, {{{"DIRSENTRY_BACKEND", "fanotify-filesystem"}}});
  ASSERT_TRUE(run.wait_until_watching()) << run.err();
  EXPECT_NE(run.err().find("watching 1 tree ("), std::string::npos) << run.err();
  bool heard = false;
  for (int i = 0; i < 40 && !heard; ++i) {
    write_file(tmp / "f" + std::to_string(i));
    heard = run.read_until(
        [&] { return ("\n" + run.out()).find("\n" + tmp.path() + "/\n") != std::string::npos; },
        0.25);
  }
  EXPECT_TRUE(heard);
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait_exit(), 0);
  EXPECT_NE(run.err().find("stats: subscriptions=1 platform_streams=1 "), std::string::npos)
      << run.err().substr(0, 400);
}
