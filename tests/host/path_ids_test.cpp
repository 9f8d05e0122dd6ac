/*
 * Checks the conversions between folder paths, short path ids and the two notations, native and
 * "Root:". Small helpers wrap the conversions that should succeed and report any error, while
 * tests of refusals call the host directly with marked outputs to see what a failure leaves
 * behind. Most folders are real ones in a TempDir, because getting an id requires the folder to
 * exist; path_nameconform is also given paths that were not created. Later tests reach the length
 * limits, ask for ids from several threads and read the statistics.
 */
#include <gtest/gtest.h>
#include <host/runtime.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace {

// Builds the expected host notation without asking the host, so the checks do not compare its
// output with itself.
std::string host_name(const std::string &fs_path) { return "Root:" + fs_path; }

// For folders only: the marker in `name` must be replaced by an empty string, whereas a file path
// would leave the file's name there.
short id_of(const std::string &path) {
  short id = 0;
  char name[HOST_FILENAME_MAX] = "unchanged";
  EXPECT_EQ(path_frompathname(path.c_str(), &id, name), 0) << path;
  EXPECT_STREQ(name, "") << path;
  return id;
}

std::string full_name(short id, const char *name = "") {
  char out[HOST_PATH_MAX] = "unchanged";
  EXPECT_EQ(path_topathname(id, name, out), 0);
  return out;
}

std::string conform(const std::string &src, long style) {
  char out[HOST_PATH_MAX] = "unchanged";
  EXPECT_EQ(path_nameconform(src.c_str(), out, style, HOST_PATH_TYPE_ABSOLUTE), 0) << src;
  return out;
}

TEST(PathIds, FoldersRoundTripThroughBothNotations) {
  TempDir dir;
  // Names that a path parser could misread: three dots are an ordinary name, not a step upwards,
  // and a space, a leading dash or non-ASCII bytes must pass through unaltered.
  const std::vector<std::string> names = {"plain", "with space", "caf\xc3\xa9",          "a.b",
                                          "...",   "-dash",      "nested/deeper/deepest"};
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    const std::string folder = dir.make_folder(name);
    const short id = id_of(folder);
    EXPECT_GT(id, 0);
    const std::string host = full_name(id);
    EXPECT_EQ(host, host_name(folder));
    EXPECT_EQ(conform(host, HOST_PATH_STYLE_NATIVE), folder);
    EXPECT_EQ(conform(folder, HOST_PATH_STYLE_HOST), host);
    EXPECT_EQ(id_of(host), id) << "host notation names the same folder";
  }
}

TEST(PathIds, OneFolderOneIdHoweverTheFolderIsWritten) {
  TempDir dir;
  const std::string folder = dir.make_folder("a/b");
  dir.make_folder("a/c");
  const short id = id_of(folder);
  // Each spelling reduces to the same a/b. In a/c/../b, for example, the ".." cancels c and leaves
  // a/b.
  const std::vector<std::string> spellings = {folder + "/",           folder + "//",
                                              dir.path() + "//a///b", dir.path() + "/./a/./b/.",
                                              folder + "/../b",       dir.path() + "/a/c/../b",
                                              host_name(folder + "/")};
  for (const std::string &spelling : spellings) EXPECT_EQ(id_of(spelling), id) << spelling;
  EXPECT_NE(id_of(dir.path() + "/a/c"), id);
  // Going up from the root stays at the root.
  EXPECT_EQ(id_of("/"), id_of("/.."));
  EXPECT_EQ(full_name(id_of("/")), "Root:/");
}

TEST(PathIds, RelativePathsStartAtTheCurrentFolder) {
  TempDir dir;
  const std::string folder = dir.make_folder("rel/inner");
  char saved[HOST_PATH_MAX];
  // Stops before the folder is changed if there would be no known folder to return to.
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  short id = 0;
  char name[HOST_FILENAME_MAX];
  const host_err found = path_frompathname("rel/./inner", &id, name);
  const std::string conformed = conform("rel/inner/", HOST_PATH_STYLE_NATIVE);
  // The current folder belongs to the whole process, so it is restored before the results are
  // checked; a failed check then cannot leave later tests in a temporary folder.
  ASSERT_EQ(chdir(saved), 0);
  EXPECT_EQ(found, 0);
  EXPECT_EQ(id, id_of(folder));
  EXPECT_EQ(conformed, folder);
}

TEST(PathIds, SymbolicLinksAreKeptAsWritten) {
  TempDir dir;
  const std::string target = dir.make_folder("target");
  const std::string link = dir.make_symlink("link", target);
  const short link_id = id_of(link);
  EXPECT_NE(link_id, id_of(target));
  EXPECT_EQ(full_name(link_id), host_name(link));
  EXPECT_EQ(id_of(link + "/.."), id_of(dir.path())) << "'..' is lexical, not the link's parent";
}

TEST(PathIds, AFileGivesItsFolderAndName) {
  TempDir dir;
  const std::string file = dir.make_file("docs/report.txt");
  short id = 0;
  char name[HOST_FILENAME_MAX] = "";
  ASSERT_EQ(path_frompathname(file.c_str(), &id, name), 0);
  EXPECT_EQ(id, id_of(dir.path() + "/docs"));
  EXPECT_STREQ(name, "report.txt");
  EXPECT_EQ(full_name(id, name), host_name(file));
}

TEST(PathIds, GetpathFindsFoldersInside) {
  TempDir dir;
  const std::string parent = dir.make_folder("parent");
  const std::string child = dir.make_folder("parent/child");
  dir.make_file("parent/file");
  const short parent_id = id_of(parent);
  short out = 0;
  ASSERT_EQ(path_getpath(parent_id, "child", &out), 0);
  EXPECT_EQ(out, id_of(child));
  ASSERT_EQ(path_getpath(id_of("/"), "tmp", &out), 0);
  EXPECT_EQ(full_name(out), "Root:/tmp");

  struct Refusal {
    const char *name;
    host_err result;
  };
  // As many characters as the whole name buffer, which leaves no room for the terminator.
  const std::string long_name(HOST_FILENAME_MAX, 'n');
  // A file exists but is no folder, so it counts as not found. The name must be a single real
  // component, so "child/.." is invalid although it would lead back to the parent.
  const Refusal refusals[] = {
      {"file", HOST_ERR_NOT_FOUND},
      {"missing", HOST_ERR_NOT_FOUND},
      {"", HOST_ERR_INVALID},
      {".", HOST_ERR_INVALID},
      {"..", HOST_ERR_INVALID},
      {"child/..", HOST_ERR_INVALID},
      {long_name.c_str(), HOST_ERR_TOO_LONG},
  };
  for (const Refusal &r : refusals) {
    // Marked anew for each row, so a write by any refused call shows up.
    short unchanged = 77;
    EXPECT_EQ(path_getpath(parent_id, r.name, &unchanged), r.result) << r.name;
    EXPECT_EQ(unchanged, 77) << r.name;
  }
  short unchanged = 77;
  EXPECT_EQ(path_getpath(0, "child", &unchanged), HOST_ERR_NOT_FOUND);
  EXPECT_EQ(path_getpath(parent_id, nullptr, &unchanged), HOST_ERR_INVALID);
  EXPECT_EQ(unchanged, 77);
}

TEST(PathIds, InpathComparesWholeComponents) {
  TempDir dir;
  const short top = id_of(dir.make_folder("a"));
  const short child = id_of(dir.make_folder("a/b"));
  const short grandchild = id_of(dir.make_folder("a/b/c"));
  // "ab" starts with the text "a" but is not inside that folder; a plain prefix comparison would
  // say it is.
  const short same_prefix = id_of(dir.make_folder("ab"));
  const short root = id_of("/");
  struct Case {
    short path, container;
    char inside;
  };
  // A folder counts as inside itself, the root contains the others, and id 0 is inside nothing and
  // contains nothing, not even 0.
  const Case cases[] = {
      {top, top, 1},         {child, top, 1},       {grandchild, top, 1},  {top, child, 0},
      {same_prefix, top, 0}, {top, same_prefix, 0}, {grandchild, root, 1}, {root, top, 0},
      {root, root, 1},       {0, top, 0},           {top, 0, 0},           {0, 0, 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(path_inpath(c.path, c.container), c.inside) << c.path << " in " << c.container;
  }
}

TEST(PathIds, NameconformConvertsEitherNotation) {
  struct Case {
    const char *src;
    long style;
    const char *expected;
  };
  // Empty and "." components vanish and ".." drops the one before it, so "//a//./b/../c/" becomes
  // "/a/c". A trailing slash is dropped too, except when the path is the root itself.
  const Case cases[] = {
      {"Root:/a/b", HOST_PATH_STYLE_NATIVE, "/a/b"},
      {"/a/b/", HOST_PATH_STYLE_NATIVE, "/a/b"},
      {"//a//./b/../c/", HOST_PATH_STYLE_NATIVE, "/a/c"},
      {"/", HOST_PATH_STYLE_NATIVE, "/"},
      {"Root:/", HOST_PATH_STYLE_NATIVE, "/"},
      {"/../..", HOST_PATH_STYLE_NATIVE, "/"},
      {"/a/b", HOST_PATH_STYLE_HOST, "Root:/a/b"},
      {"Root:/a/b/", HOST_PATH_STYLE_HOST, "Root:/a/b"},
      {"/", HOST_PATH_STYLE_HOST, "Root:/"},
  };
  for (const Case &c : cases) EXPECT_EQ(conform(c.src, c.style), c.expected) << c.src;
}

TEST(PathIds, NameconformWorksInPlace) {
  // Source and destination are one buffer, so clearing the destination before the source has been
  // read would lose the path.
  char path[HOST_PATH_MAX] = "Root:/x//y/";
  ASSERT_EQ(path_nameconform(path, path, HOST_PATH_STYLE_NATIVE, HOST_PATH_TYPE_ABSOLUTE), 0);
  EXPECT_STREQ(path, "/x/y");
}

TEST(PathIds, NameconformRefusalsLeaveTheDestinationEmpty) {
  struct Case {
    std::string src;
    long style, type;
    host_err result;
  };
  const std::string longest(HOST_PATH_MAX - 2, 'p');  // "/" + this fills the buffer
  // One byte more than `longest` is refused in native style, and `longest` itself is refused in
  // host style because "Root:" adds five bytes. The last row succeeds because the limit applies to
  // the result: 100000 slashes and a q shrink to "/q".
  const Case cases[] = {
      {"/a", 2, HOST_PATH_TYPE_ABSOLUTE, HOST_ERR_INVALID},
      {"/a", 0, HOST_PATH_TYPE_ABSOLUTE, HOST_ERR_INVALID},
      {"/a", HOST_PATH_STYLE_NATIVE, 1, HOST_ERR_INVALID},
      {"", HOST_PATH_STYLE_NATIVE, HOST_PATH_TYPE_ABSOLUTE, HOST_ERR_INVALID},
      {"/" + longest + "x", HOST_PATH_STYLE_NATIVE, HOST_PATH_TYPE_ABSOLUTE, HOST_ERR_TOO_LONG},
      {"/" + longest, HOST_PATH_STYLE_HOST, HOST_PATH_TYPE_ABSOLUTE, HOST_ERR_TOO_LONG},
      {std::string(100000, '/') + "q", HOST_PATH_STYLE_NATIVE, HOST_PATH_TYPE_ABSOLUTE,
       HOST_ERR_NONE},
  };
  for (const Case &c : cases) {
    // Cut to 12 characters because one source is over 100000 bytes long.
    SCOPED_TRACE(c.src.substr(0, 12) + " style " + std::to_string(c.style));
    char out[HOST_PATH_MAX] = "unchanged";
    EXPECT_EQ(path_nameconform(c.src.c_str(), out, c.style, c.type), c.result);
    if (c.result != HOST_ERR_NONE) {
      // The marker must be overwritten, so that a caller who ignores the error finds no stale
      // path.
      EXPECT_STREQ(out, "");
    }
  }
  char out[HOST_PATH_MAX] = "unchanged";
  EXPECT_EQ(path_nameconform(nullptr, out, HOST_PATH_STYLE_NATIVE, HOST_PATH_TYPE_ABSOLUTE),
            HOST_ERR_INVALID);
  EXPECT_STREQ(out, "");
  // The longest path that fits: 2047 bytes.
  ASSERT_EQ(path_nameconform(("/" + longest).c_str(), out, HOST_PATH_STYLE_NATIVE,
                             HOST_PATH_TYPE_ABSOLUTE),
            0);
  EXPECT_EQ(std::string(out).size(), HOST_PATH_MAX - 1u);
}

TEST(PathIds, FailuresLeaveTheOutputsSafe) {
  TempDir dir;
  const short folder = id_of(dir.make_folder("f"));
  short id = 55;
  char name[HOST_FILENAME_MAX] = "unchanged";
  EXPECT_EQ(path_frompathname((dir.path() + "/missing").c_str(), &id, name), HOST_ERR_NOT_FOUND);
  EXPECT_EQ(path_frompathname((dir.path() + "/f/missing/..").c_str(), &id, name), 0)
      << "'..' is resolved before the folder is looked at";
  // Marked again because the call above succeeded and stored a real id.
  id = 55;
  EXPECT_EQ(path_frompathname("", &id, name), HOST_ERR_INVALID);
  EXPECT_EQ(path_frompathname(nullptr, &id, name), HOST_ERR_INVALID);
  EXPECT_EQ(path_frompathname("/", nullptr, name), HOST_ERR_INVALID);
  EXPECT_EQ(id, 55);

  char out[HOST_PATH_MAX] = "unchanged";
  EXPECT_EQ(path_topathname(0, "", out), HOST_ERR_NOT_FOUND);
  EXPECT_STREQ(out, "");
  // The longest name that still leaves room for the terminator; `too_long_name` below has just one
  // character more.
  const std::string longest_name(HOST_FILENAME_MAX - 1, 'n');
  EXPECT_EQ(path_topathname(folder, longest_name.c_str(), out), 0);
  EXPECT_EQ(std::string(out), host_name(dir.path() + "/f/" + longest_name));
  const std::string too_long_name(HOST_FILENAME_MAX, 'n');
  EXPECT_EQ(path_topathname(folder, too_long_name.c_str(), out), HOST_ERR_TOO_LONG);
  // `out` held the full path from the successful call before, so an empty string shows that the
  // failure cleared it.
  EXPECT_STREQ(out, "");
  EXPECT_EQ(path_topathname(folder, "a/b", out), HOST_ERR_INVALID);
  EXPECT_EQ(path_topathname(folder, nullptr, out), 0) << "no name is the folder itself";
  EXPECT_EQ(std::string(out), host_name(dir.path() + "/f"));
}

// Real folders deeper than a path buffer: names of 200 bytes, nested.
TEST(PathIds, OverlongPathsAreRefused) {
  TempDir dir;
  const std::string component(200, 'd');
  std::string relative = component;
  std::vector<std::string> folders;
  // Each level adds 201 bytes, a slash and the name. The loop ends only near 300 bytes beyond the
  // buffer size, so the deepest folders are certain to be too long while the first ones should
  // fit.
  while (dir.path().size() + relative.size() < HOST_PATH_MAX + 300) {
    folders.push_back(dir.make_folder(relative));
    relative += "/" + component;
  }
  short last_fitting = 0;
  for (const std::string &folder : folders) {
    SCOPED_TRACE(folder.size());
    short id = 66;
    char name[HOST_FILENAME_MAX];
    const host_err result = path_frompathname(folder.c_str(), &id, name);
    // The length that counts is that of the host notation. A native path that would fit by itself
    // is still refused when the five bytes of "Root:" take it over the limit.
    if (host_name(folder).size() < HOST_PATH_MAX) {
      ASSERT_EQ(result, 0);
      EXPECT_EQ(full_name(id), host_name(folder));
      // Folders come shallowest first, so this ends as the deepest one that fits.
      last_fitting = id;
    } else {
      EXPECT_EQ(result, HOST_ERR_TOO_LONG);
      EXPECT_EQ(id, 66);
    }
  }
  ASSERT_NE(last_fitting, 0);
  short out = 66;
  // The folder one level down does exist, so the refusal is about length and not about a missing
  // folder. Both calls below add the same component: one must leave the id alone, the other must
  // empty the text.
  EXPECT_EQ(path_getpath(last_fitting, component.c_str(), &out), HOST_ERR_TOO_LONG);
  EXPECT_EQ(out, 66);
  char full[HOST_PATH_MAX] = "unchanged";
  EXPECT_EQ(path_topathname(last_fitting, component.c_str(), full), HOST_ERR_TOO_LONG);
  EXPECT_STREQ(full, "");
}

TEST(PathIds, ThreadsAskingForTheSameFoldersGetTheSameIds) {
  TempDir dir;
  constexpr int kFolders = 300, kThreads = 8;
  std::vector<std::string> folders;
  for (int i = 0; i < kFolders; ++i) folders.push_back(dir.make_folder("t" + std::to_string(i)));
  // Sized in advance with one row per thread, so the threads write to separate elements and need
  // no lock.
  std::vector<std::vector<short>> ids(kThreads, std::vector<short>(kFolders));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kFolders; ++k) {
        // Thread 1 starts at folder 37 and thread 2 at 74, so new folders are requested in
        // different orders at the same time. The remainder makes every thread cover all 300.
        const int i = (k + t * 37) % kFolders;  // each thread starts elsewhere
        char name[HOST_FILENAME_MAX];
        path_frompathname(folders[i].c_str(), &ids[t][i], name);
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
  for (int i = 0; i < kFolders; ++i) {
    // The threads do not check results themselves. A call that failed and left its id alone shows
    // here as 0, or below as a difference from the first thread's id.
    ASSERT_GT(ids[0][i], 0);
    for (int t = 1; t < kThreads; ++t) ASSERT_EQ(ids[t][i], ids[0][i]) << folders[i];
    EXPECT_EQ(full_name(ids[0][i]), host_name(folders[i]));
  }
}

TEST(PathIds, CountedInStats) {
  TempDir dir;
  host_stats before{}, after{};
  host_get_stats(&before);
  id_of(dir.make_folder("one"));
  // The same folder again, so three requests should add only two ids to the count.
  id_of(dir.make_folder("one"));
  id_of(dir.make_folder("two"));
  host_get_stats(&after);
  // Once every id has been given out, recycling keeps the count at its top.
  EXPECT_EQ(after.path_ids, std::min(before.path_ids + 2, 65535L));
}

}  // namespace
