// --files on real folders: each item with its kinds and type, in every
// output format, filtered by --exclude, --include and --gitignore, and handed
// to --exec; on the inotify backend and on the one chosen by default.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "file_changes.h"
#include "file_steps.h"
#include "json_reader.h"
#include "program_run.h"
#include "temp_dir.h"
#include "watch_support.h"

namespace {

// The kinds member holds the raw text between the brackets, quotes and commas included, such as
// "created","metadata". An empty type means the record named none.
struct Item {
  std::string path, kinds, type;
  unsigned long long id = 0;
};

// A --files JSON record: the string members through the shared reader, the
// kinds array and the id read here.
std::optional<Item> parse_item(const std::string &line) {
  // Each pattern begins with the comma before its member, so cutting the match out leaves a
  // well-formed object: {"path":"/w/a","kinds":["created"],"id":7} becomes {"path":"/w/a"}. A
  // record with either member in first place would not match and would be refused.
  static const std::regex kinds(",\"kinds\":\\[([^\\]]*)\\]"), id(",\"id\":([0-9]+)");
  std::smatch k, i;
  if (!std::regex_search(line, k, kinds) || !std::regex_search(line, i, id)) return std::nullopt;
  // parse_flat_object takes only strings and true as values, so the array and the number have to
  // go before it sees the line.
  std::string strings = std::regex_replace(std::regex_replace(line, kinds, ""), id, "");
  auto object = parse_flat_object(strings);
  if (!object) return std::nullopt;
  Item item{exact_value(*object, "path"), k[1], object->count("type") ? object->at("type") : ""};
  item.id = std::stoull(i[1]);
  return item;
}

// Lines that do not parse are dropped without a word. A test that must know of them compares the
// number of items with the number of records, as EachItemWithItsKindsAndType does.
std::vector<Item> items(const std::string &out) {
  std::vector<Item> all;
  for (const std::string &line : records(out))
    if (auto item = parse_item(line)) all.push_back(*item);
  return all;
}

// The quotes are part of the search, so a kind is matched whole and not as a piece of a longer
// name.
bool has_kind(const Item &item, const std::string &kind) {
  return item.kinds.find("\"" + kind + "\"") != std::string::npos;
}

// Waits until an item at `path` with `kind` has been reported.
bool reported(ProgramRun &run, const std::string &path, const std::string &kind) {
  // The whole output so far is parsed again at each check, so a record printed before this call
  // counts as well. Waiting twice for the same path and kind would therefore not wait for a second
  // change.
  return run.read_until([&] {
    for (const Item &item : items(run.out()))
      if (item.path == path && has_kind(item, kind)) return true;
    return false;
  });
}

// Read as binary because the contents may hold NUL and bytes that are not UTF-8. A file that
// cannot be opened gives an empty string.
std::string read_all(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The kernel lists one "inotify wd:" line per watch in the fdinfo entry of an inotify descriptor.
// The process must still be running when this is called: without its /proc folder the answer is 0.
size_t inotify_watches(pid_t pid) {
  size_t watches = 0;
  std::string folder = "/proc/" + std::to_string(pid) + "/fdinfo";
  DIR *dir = opendir(folder.c_str());
  while (dirent *e = dir ? readdir(dir) : nullptr) {
    std::ifstream info(folder + "/" + e->d_name);
    for (std::string line; std::getline(info, line);)
      if (line.rfind("inotify wd:", 0) == 0) ++watches;
  }
  if (dir) closedir(dir);
  return watches;
}

}  // namespace

class Files : public testing::TestWithParam<const char *> {
 protected:
  RunSettings settings() const {
    RunSettings s;
    // An empty parameter leaves the variable out altogether, so that the program picks the backend
    // itself.
    if (*GetParam()) s.env.emplace_back("DIRSENTRY_BACKEND", GetParam());
    return s;
  }
};

// Each change is waited for before the next is made, so the file in sub is written only once sub
// itself has been reported, and later steps act on paths already known.
TEST_P(Files, EachItemWithItsKindsAndType) {
  TempDir tmp;
  make_folder(tmp / "w");
  std::string w = tmp / "w";
  ProgramRun run({"-r", "-f", "--json", w}, settings());
  ASSERT_TRUE(run.wait_until_watching()) << run.err();
  write_file(w + "/new.txt");
  ASSERT_TRUE(reported(run, w + "/new.txt", "created")) << run.out();
  make_folder(w + "/sub");
  ASSERT_TRUE(reported(run, w + "/sub", "created")) << run.out();
  write_file(w + "/sub/inner");
  ASSERT_TRUE(reported(run, w + "/sub/inner", "created")) << run.out();
  ASSERT_EQ(symlink("new.txt", (w + "/link").c_str()), 0);
  ASSERT_TRUE(reported(run, w + "/link", "created")) << run.out();
  ASSERT_EQ(chmod((w + "/sub/inner").c_str(), 0600), 0);
  ASSERT_TRUE(reported(run, w + "/sub/inner", "metadata")) << run.out();
  ASSERT_EQ(rename((w + "/new.txt").c_str(), (w + "/sub/moved.txt").c_str()), 0);
  ASSERT_TRUE(reported(run, w + "/sub/moved.txt", "renamed")) << run.out();
  ASSERT_EQ(unlink((w + "/sub/inner").c_str()), 0);
  ASSERT_TRUE(reported(run, w + "/sub/inner", "removed")) << run.out();
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait_exit(), 0) << run.err();

  std::map<std::string, std::string> types;
  // These point into the vector below, which is filled before the loop and must not grow while
  // they are in use.
  const Item *old_name = nullptr, *new_name = nullptr;
  std::vector<Item> all = items(run.out());
  for (const Item &item : all) {
    // A record without a type leaves the type learned from an earlier record of the same path in
    // place.
    if (!item.type.empty()) types[item.path] = item.type;
    if (item.path == w + "/new.txt" && has_kind(item, "renamed")) old_name = &item;
    if (item.path == w + "/sub/moved.txt" && has_kind(item, "renamed")) new_name = &item;
  }
  EXPECT_EQ(types[w + "/new.txt"], "file");
  EXPECT_EQ(types[w + "/sub"], "dir");
  EXPECT_EQ(types[w + "/link"], "symlink");
  ASSERT_TRUE(old_name && new_name) << run.out();
  EXPECT_EQ(old_name->id + 1, new_name->id) << "a rename within the tree: old and new name in turn";
  EXPECT_EQ(records(run.out()).size(), all.size()) << "every line is an item record";
}

TEST_P(Files, NamesKeepEveryByteInEachFormat) {
  TempDir tmp;
  // A newline, spaces, a backslash and a byte that is not valid UTF-8: the first and third are
  // escaped in line output, while 0xff passes through as it is.
  std::string name = "odd\nname \\ \xff";
  std::string path = tmp / name;
  struct Case {
    std::vector<std::string> options;
    std::string expected;  // the record
    char end;
  } cases[] = {
      {{"-f"}, "created " + tmp.path() + "/odd\\nname \\\\ \xff", '\n'},
      {{"-f", "-0"}, "created " + path, '\0'},
      {{"-f", "--format", "%f|%y"}, "odd\\nname \\\\ \xff|file", '\n'},
      {{"-f", "-0", "--format", "%f"}, name, '\0'},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = c.options;
    args.push_back(tmp.path());
    ProgramRun run(args, settings());
    ASSERT_TRUE(run.wait_until_watching()) << run.err();
    // O_EXCL makes the call fail if the file is already there, so each round really creates it.
    // The unlink at the end of the round clears the way for the next.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_TRUE(run.read_until([&] {
      // Records are split at the case's own end byte, since the name holds a newline that would
      // cut a -0 record in two. Only the start of the record is compared.
      for (const std::string &r : records(run.out(), c.end))
        if (r.rfind(c.expected, 0) == 0) return true;
      return false;
    })) << c.options.back()
        << ": " << run.out();
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait_exit(), 0);
    ASSERT_EQ(unlink(path.c_str()), 0);
  }
  ProgramRun run({"-f", "--json", tmp.path()}, settings());
  ASSERT_TRUE(run.wait_until_watching()) << run.err();
  write_file(path);
  EXPECT_TRUE(reported(run, path, "created")) << run.out();
}

TEST_P(Files, FiltersByPatternAndByGit) {
  TempDir tmp;
  std::string w = tmp / "w";
  for (const char *f : {"w", "w/skip", "w/keep", "w/keep/deps"}) make_folder(tmp / f);
  std::ofstream(w + "/.gitignore") << "*.gen.c\ndeps/\n";
  // Of the files written below, skip/x.c falls to --exclude, keep/z.h to --include, and
  // keep/w.gen.c and keep/deps/d.c to the .gitignore. Only keep/y.c and the final keep/last.c
  // pass.
  ProgramRun run(
      {"-r", "-f", "--json", "--exclude", "**/skip", "--include", "**/*.c", "--gitignore", w},
      settings());
  ASSERT_TRUE(run.wait_until_watching()) << run.err();
  for (const char *f : {"skip/x.c", "keep/y.c", "keep/z.h", "keep/w.gen.c", "keep/deps/d.c"})
    write_file(w + "/" + f);
  // Written last as a marker: once it is reported, the earlier changes have had their turn, and
  // the paths are compared after the program has ended.
  write_file(w + "/keep/last.c");
  ASSERT_TRUE(reported(run, w + "/keep/last.c", "created")) << run.out();
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait_exit(), 0);
  std::set<std::string> paths;
  for (const Item &item : items(run.out())) paths.insert(item.path);
  EXPECT_EQ(paths, (std::set<std::string>{w + "/keep/y.c", w + "/keep/last.c"})) << run.out();
}

TEST_P(Files, ExecGetsTheItemsUnambiguously) {
  TempDir tmp;
  make_folder(tmp / "w");
  std::string log = tmp / "log";
  std::string script = tmp / "record";
  // The script saves its standard input and the variable in separate files; printf %s adds no
  // newline, so both can be compared byte for byte.
  std::ofstream(script) << "#!/bin/sh\ncat > '" << log
                        << ".stdin'\nprintf %s \"$DIRSENTRY_CHANGED\" > '" << log << ".env'\n";
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  std::string odd = tmp / "w/new\nline\xff";
  // Out of the clock tick the command starts in, or its start counts the
  // folder's making as a change it cannot name (a rescan of the folder).
  wait_for_file_clock_tick();
  ProgramRun run({"-f", "--count", "1", tmp / "w", "--exec", "--", script}, settings());
  ASSERT_TRUE(run.wait_until_watching()) << run.err();
  write_file(odd);
  // No signal is sent here, because --count 1 has the program end by itself after the change.
  EXPECT_EQ(run.wait_exit(20), 0) << run.err();
  // Standard input carries the raw path ended by a NUL, while the variable carries the escaped
  // form, in which the newline is a backslash and an n.
  EXPECT_EQ(read_all(log + ".stdin"), odd + '\0');
  EXPECT_EQ(read_all(log + ".env"), tmp.path() + "/w/new\\nline\xff");
}

// A test name cannot be empty, so the empty parameter is shown as "default".
INSTANTIATE_TEST_SUITE_P(Backends, Files, testing::Values("inotify", ""), [](const auto &info) {
  return std::string(*info.param ? info.param : "default");
});

// The excluded folder costs no kernel watch at all.
TEST(FilesExclusion, ExcludedFoldersAreNotWatched) {
  TempDir tmp;
  std::string w = tmp / "w";
  make_folder(w);
  make_folder(w + "/node_modules");
  for (int i = 0; i < 50; ++i) make_folder(w + "/node_modules/p" + std::to_string(i));
  make_folder(w + "/src");
  RunSettings inotify{{{"DIRSENTRY_BACKEND", "inotify"}}};
  size_t watches[2];
  for (int excluding = 0; excluding < 2; ++excluding) {
    std::vector<std::string> args = {"-r", "-f", "--json", w};
    if (excluding) args.insert(args.begin(), {"--exclude", "**/node_modules"});
    ProgramRun run(args, inotify);
    ASSERT_TRUE(run.wait_until_watching()) << run.err();
    // The files of the first round stay on disk, so each round uses its own names (y0, then y1) to
    // have a creation to report.
    std::string name = std::to_string(excluding);
    write_file(w + "/node_modules/p1/x" + name);
    write_file(w + "/src/y" + name);
    // Its stderr says which folders could not be watched, and why.
    ASSERT_TRUE(reported(run, w + "/src/y" + name, "created")) << run.out() << run.err();
    // Counted before the signal, while the process still has its descriptors.
    watches[excluding] = inotify_watches(run.pid());
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait_exit(), 0);
    bool saw_excluded = run.out().find("node_modules/p1/x" + name) != std::string::npos;
    EXPECT_EQ(saw_excluded, !excluding) << run.out();
  }
  // The tree has 53 folders: w, node_modules, its 50 children and src. The second bound leaves a
  // few watches to spare beyond w and src, yet far too few for the 50 children.
  EXPECT_GE(watches[0], 52u);
  EXPECT_LT(watches[1], 10u) << "below the excluded folder, nothing is watched";
}

// A folder whose times show a change as watching starts may hold a change
// made before its watch was in place: its rescan is told as any change is,
// not taken for a folder that could not be watched.
TEST(FilesStart, AFolderChangedAsWatchingStartsIsToldToRescan) {
  TempDir tmp;
  std::string w = tmp / "w";
  make_folder(w);
  make_folder(w + "/sub");
  // Times ahead of the start, as a file made there right then would leave them.
  const timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) + 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (w + "/sub").c_str(), times, 0), 0);
  ProgramRun run({"-r", "-f", "--json", w}, RunSettings{{{"DIRSENTRY_BACKEND", "inotify"}}});
  ASSERT_TRUE(run.wait_until_watching()) << run.err();
  EXPECT_TRUE(reported(run, w + "/sub/", "rescan")) << run.out() << run.err();
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait_exit(), 0);
  EXPECT_EQ(run.err().find("could not be watched"), std::string::npos) << run.err();
}
