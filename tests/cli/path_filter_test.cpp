// --exclude, --include and --gitignore in process, on real folders.
#include "path_filter.h"

#include <git2.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "file_changes.h"
#include "git_ignore.h"
#include "temp_dir.h"

using namespace dirsentry_cli;

namespace {

// Only for patterns known to compile: the result is dereferenced unchecked and the error text is
// dropped.
std::vector<GlobPattern> globs(std::initializer_list<const char *> texts) {
  std::vector<GlobPattern> out;
  for (const char *text : texts) {
    std::string error;
    out.push_back(*GlobPattern::compile(text, error));
  }
  return out;
}

// Needs an absolute path and makes its parents too: /t/a/b tries /t, /t/a, then the whole path, as
// substr with npos takes everything. Failures are ignored, so folders that already exist do no
// harm.
void make_folders(const std::string &path) {
  for (size_t slash = 1; slash != std::string::npos;) {
    slash = path.find('/', slash + 1);
    mkdir(path.substr(0, slash).c_str(), 0755);
  }
}

void write_text(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

}  // namespace

TEST(PathFilter, ExcludesWinAndApplyToWhatIsBelow) {
  auto excludes = globs({"**/node_modules", "build", "*.tmp"});
  auto includes = globs({"src", "**/*.c"});
  auto none = globs({});
  struct Case {
    const std::vector<GlobPattern> &excludes, &includes;
    const char *relative;
    bool reported;
  } cases[] = {
      {excludes, none, "", true},
      {excludes, none, "a.c", true},
      {excludes, none, "node_modules", false},
      {excludes, none, "web/node_modules/x/y.js", false},
      {excludes, none, "build/out/a.o", false},
      {excludes, none, "src/build", true},
      {excludes, none, "a.tmp", false},
      {excludes, none, "src/a.tmp", true},
      {none, includes, "src/deep/x.h", true},
      {none, includes, "lib/x.c", true},
      {none, includes, "lib/x.h", false},
      {none, includes, "", false},
      {excludes, includes, "src/node_modules/x.c", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(PathFilter(c.excludes, c.includes).reported(c.relative, nullptr), c.reported)
        << c.relative;
  // Lost events for the FOLDER may be about an included file.
  EXPECT_TRUE(PathFilter(none, includes).reported("", nullptr, true));
  // lib matches no include itself, but lib/x.c below it would.
  EXPECT_TRUE(PathFilter(none, includes).reported("lib", nullptr, true));
  // An exclude covers what lies below it too, so nothing lost under build could have been
  // reported.
  EXPECT_FALSE(PathFilter(excludes, includes).reported("build", nullptr, true));
}

TEST(PathFilter, RelativePaths) {
  EXPECT_EQ(relative_to("/w/", "/w/a/b"), "a/b");
  EXPECT_EQ(relative_to("/w/", "/w/a/"), "a");
  EXPECT_EQ(relative_to("/w/", "/w/"), "");
  EXPECT_EQ(relative_to("/w/", "/w"), "");
  // Sharing the letters /w is not enough, a slash must follow. nullopt means outside the root, the
  // empty path the root itself.
  EXPECT_EQ(relative_to("/w/", "/wx/a"), std::nullopt);
  EXPECT_EQ(relative_to("/w/", "/other"), std::nullopt);
}

TEST(ExcludedFolders, PlainFoldersAndMatchesShallowestFirstNeverThroughLinks) {
  TempDir tmp;
  std::string root = tmp.path() + "/";
  for (const char *f :
       {"build/out", "web/node_modules/x/node_modules", "a/b/node_modules", "real", "node_modules"})
    make_folders(root + f);
  ASSERT_EQ(symlink((root + "real").c_str(), (root + "linked").c_str()), 0);
  write_text(root + "file", "");
  // Of the patterns without wildcards only build/out yields a folder: linked/x passes through a
  // symlink, file is no folder, missing is absent and ../up leaves the root. The [s] matches the
  // same name as a plain s, but makes the pattern one to search for.
  auto found = excluded_folders(
      root, globs({"build/out", "linked/x", "file", "missing", "../up", "**/node_module[s]"}), 8);
  // Only the plain folder's place, the first, is checked; sorting the rest keeps the comparison
  // independent of the order they were found in.
  std::sort(found.begin() + 1, found.end());
  EXPECT_EQ(found, (std::vector<std::string>{root + "build/out", root + "a/b/node_modules",
                                             root + "node_modules", root + "web/node_modules"}));
  // The last argument caps the result: three folders match, not counting the one inside
  // web/node_modules, and two come back.
  EXPECT_EQ(excluded_folders(root, globs({"**/node_module[s]"}), 2).size(), 2u);
  EXPECT_EQ(excluded_folders(root, globs({"**/*.c"}), 8).size(), 0u);
  // A plain name at any depth goes to the stream as a name: no search.
  EXPECT_EQ(excluded_folders(root, globs({"**/node_modules"}), 8).size(), 0u);
}

TEST(GitIgnore, TheTreesOwnRulesOutsideAnyRepository) {
  TempDir tmp;
  std::string root = tmp.path() + "/";
  make_folders(root + "sub/deps");
  // An empty .git folder is not a repository, so the .gitignore files alone give the rules.
  make_folders(root + ".git");
  // deps/ matches folders only: sub/deps exists and is ignored with what is below it, while
  // gone/deps is not on disk and is not ignored. The later !keep.o overrides *.o.
  write_text(root + ".gitignore", "*.o\ndeps/\n!keep.o\n");
  write_text(root + "sub/.gitignore", "secret.txt\n");
  std::string error;
  auto git = GitIgnore::open(tmp.path(), error);
  ASSERT_TRUE(git) << error;
  struct Case {
    const char *relative;
    bool ignored;
  } cases[] = {
      {"", false},           {"a.o", true},        {"sub/b.o", true},    {"keep.o", false},
      {"sub/deps", true},    {"sub/deps/x", true}, {"gone/deps", false}, {"sub/secret.txt", true},
      {"secret.txt", false}, {"a.c", false},       {".git/index", true}, {"sub/.git", true},
  };
  for (const Case &c : cases) EXPECT_EQ(git->ignored(c.relative), c.ignored) << c.relative;
  auto none = globs({});
  PathFilter filter(none, none);
  EXPECT_FALSE(filter.reported("a.o", git.get()));
  EXPECT_TRUE(filter.reported("a.c", git.get()));
}

TEST(GitIgnore, TheRepositorysRulesForAFolderInside) {
  TempDir tmp;
  // libgit2 must be initialised before its other functions are called, and the next call comes
  // ahead of GitIgnore::open.
  git_libgit2_init();
  git_repository *repo = nullptr;
  ASSERT_EQ(git_repository_init(&repo, tmp.path().c_str(), 0), 0);
  git_repository_free(repo);
  make_folders(tmp.path() + "/app/src");
  write_text(tmp.path() + "/.gitignore", "*.log\n/app/src/gen.c\n");
  write_text(tmp.path() + "/.git/info/exclude", "local-only\n");
  std::string error;
  // Names are relative to app, the rules to the repository's root: /app/src/gen.c covers src/gen.c
  // here, but not gen.c, which is app/gen.c there.
  auto git = GitIgnore::open(tmp.path() + "/app", error);
  ASSERT_TRUE(git) << error;
  EXPECT_TRUE(git->ignored("x.log"));
  EXPECT_TRUE(git->ignored("src/gen.c"));
  EXPECT_FALSE(git->ignored("gen.c"));
  EXPECT_TRUE(git->ignored("src/local-only"));
  EXPECT_FALSE(git->ignored("src/main.c"));
}
