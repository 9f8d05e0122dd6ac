// Patterns of --exclude and --include, in process.
#include "glob_pattern.h"

#include <gtest/gtest.h>

using dirsentry_cli::GlobPattern;

namespace {

// A pattern that does not compile marks the test as failed, but a GlobPattern must still be
// returned, so "x" stands in and the test can go on to its other cases.
GlobPattern compiled(const std::string &text) {
  std::string error;
  std::optional<GlobPattern> glob = GlobPattern::compile(text, error);
  EXPECT_TRUE(glob) << text << ": " << error;
  return glob ? *glob : *GlobPattern::compile("x", error);
}

}  // namespace

TEST(GlobPattern, MatchesWholeRelativePaths) {
  struct Case {
    const char *pattern, *path;
    bool matches;
  } cases[] = {
      {"build", "build", true},
      {"build", "src/build", false},
      {"build/", "build", true},
      {"*.o", "a.o", true},
      {"*.o", "src/a.o", false},
      {"*", "a/b", false},
      {"src/*.c", "src/x.c", true},
      {"src/*.c", "src/sub/x.c", false},
      {"**/*.c", "x.c", true},
      {"**/*.c", "a/b/c/x.c", true},
      {"**/node_modules", "node_modules", true},
      {"**/node_modules", "web/app/node_modules", true},
      {"**/node_modules", "web/node_modules/x", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "ab", false},
      {"a/**", "a/x/y", true},
      {"a/**", "a", false},
      {"**", "any/thing/at/all", true},
      {"a**b", "axxb", true},
      {"a**b", "ax/xb", false},
      {"?.txt", "a.txt", true},
      {"?.txt", "/.txt", false},
      {"[abc].c", "b.c", true},
      {"[abc].c", "d.c", false},
      {"[!abc].c", "d.c", true},
      {"[^abc].c", "a.c", false},
      {"[a-f]x", "ex", true},
      {"[a-f]x", "gx", false},
      {"[]]x", "]x", true},
      {"x[/]y", "x/y", false},
      {"\\*.c", "*.c", true},
      {"\\*.c", "a.c", false},
      {"caf\xc3\xa9", "caf\xc3\xa9", true},
      {"raw\xff*", "raw\xff\xfe", true},
  };
  for (const Case &c : cases)
    EXPECT_EQ(compiled(c.pattern).matches(c.path), c.matches) << c.pattern << " on " << c.path;
}

TEST(GlobPattern, ManyStarsStayFast) {
  // Backtracking would take exponential time on this pair.
  GlobPattern glob = compiled("*a*a*a*a*a*a*a*a*a*a*a*a*b");
  // The path holds no b, so the match must fail, and a backtracking matcher would first try every
  // way of sharing the letters among the stars.
  EXPECT_FALSE(glob.matches(std::string(5000, 'a')));
}

TEST(GlobPattern, PlainFoldersAreKnownAsSuch) {
  // literal() returns the text with escapes undone and a trailing slash removed, or an empty
  // string as soon as the pattern holds a wildcard.
  EXPECT_EQ(compiled("node_modules").literal(), "node_modules");
  EXPECT_EQ(compiled("out/gen/").literal(), "out/gen");
  EXPECT_EQ(compiled("\\[x]").literal(), "[x]");
  EXPECT_EQ(compiled("**/node_modules").literal(), "");
  EXPECT_EQ(compiled("out*").literal(), "");
}

// "**/name" with one plain name is handed to the platform as a name.
TEST(GlobPattern, APlainNameAtAnyDepthIsKnownAsSuch) {
  struct Case {
    const char *pattern, *name;
  } cases[] = {
      {"**/node_modules", "node_modules"},
      {"**/node_modules/", "node_modules"},
      {"**/\\[x]", "[x]"},
      {"**/a/b", ""},
      {"**/*.o", ""},
      {"**/..", ""},
      {"node_modules", ""},
      {"x/**/node_modules", ""},
      {"**", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(compiled(c.pattern).any_depth_name(), c.name) << c.pattern;
}

TEST(GlobPattern, RefusesWhatCannotMatchAsMeant) {
  struct Case {
    const char *pattern, *message;
  } cases[] = {
      {"[abc", "unmatched '['"}, {"src/[", "unmatched '['"}, {"[!", "unmatched '['"},
      {"a\\", "lone backslash"}, {"/abs/path", "absolute"},  {"", "empty pattern"},
  };
  for (const Case &c : cases) {
    std::string error;
    // Refusal takes two things: no pattern is returned, and the error holds the expected words,
    // which may be only part of the message.
    EXPECT_FALSE(GlobPattern::compile(c.pattern, error)) << c.pattern;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.pattern << ": " << error;
  }
}
