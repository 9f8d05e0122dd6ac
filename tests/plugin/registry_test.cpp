// The registry walk: the stream of the folder itself or of the nearest
// enclosing folder, letter case kept.
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "plugin_support.h"

namespace {

struct WalkCase {
  std::string name;
  std::vector<std::string> registered;
  std::string folder;
  std::string expected;  // registered folder that covers it; empty for none
};
void PrintTo(const WalkCase &c, std::ostream *os) { *os << c.name; }

// PluginTest already derives from the gtest base class, so the parameter comes from
// WithParamInterface; TestWithParam would bring in that base a second time.
class RegistryWalk : public PluginTest, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(RegistryWalk, FindsTheNearestCoveringStream) {
  const WalkCase &c = GetParam();
  host_hashtab *registry = m.dirsentry_registry();
  // The walk never looks inside a stream, so distinct addresses stand in for them.
  static char tokens[8];
  std::map<std::string, fseventstream *> streams;
  for (size_t i = 0; i < c.registered.size(); ++i) {
    // One byte of tokens per registered folder, so a case can register eight at most.
    streams[c.registered[i]] = reinterpret_cast<fseventstream *>(&tokens[i]);
    ASSERT_EQ(hashtab_store(registry, m.dirsentry_hashsym_forpath(c.registered[i].c_str(), 0),
                            streams[c.registered[i]]),
              0);
  }
  dirsentry sub{};
  m.dirsentry_copypath(sub.pathname, c.folder.c_str());
  // The non-empty paths of these cases end in "/", so both starts must find the same stream, even
  // when the folder itself is the registered one.
  for (unsigned char skip : {0, 1}) {
    sub.skipexact = skip;
    // Starts as an address that is no stream, so a walk that finds nothing passes only if it
    // writes null itself.
    fseventstream *found = reinterpret_cast<fseventstream *>(&sub);
    m.dirsentry_findstream(&sub, &found);
    EXPECT_EQ(found, c.expected.empty() ? nullptr : streams.at(c.expected))
        << "skipexact " << int(skip);
  }
  // The registry outlives the test, so the tokens must be taken out again or a later walk could
  // return one as a stream.
  for (const std::string &folder : c.registered)
    hashtab_chuckkey(registry, m.dirsentry_hashsym_forpath(folder.c_str(), 0));
  EXPECT_EQ(hashtab_getsize(registry), 0);
}

// The walk drops whole folder names and stops at the first hit. For "/a/b/c/" it tries that
// folder, then "/a/b/", and never gets to "/a/". For "/a/bc/" the next step up is "/a/", so
// "/a/b/" is not met. The two bytes of the accented letter must pass through unchanged for the key
// to match.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryWalk,
    ::testing::Values(
        WalkCase{"EmptyRegistry", {}, "/Users/me/Music/", ""},
        WalkCase{"RootCoversEverything", {"/"}, "/Users/me/Music/", "/"},
        WalkCase{"RootCoversItself", {"/"}, "/", "/"},
        WalkCase{"ExactFolder", {"/a/b/"}, "/a/b/", "/a/b/"},
        WalkCase{"NearestEnclosingWins", {"/a/", "/a/b/"}, "/a/b/c/", "/a/b/"},
        WalkCase{"ExactBeatsEnclosing", {"/a/", "/a/b/c/"}, "/a/b/c/", "/a/b/c/"},
        WalkCase{"InnerDoesNotCoverOuter", {"/a/b/"}, "/a/", ""},
        WalkCase{"CaseIsKept", {"/A/"}, "/a/b/", ""},
        WalkCase{"CaseIsKeptForTheFolder", {"/users/me/music/"}, "/Users/me/Music/", ""},
        WalkCase{"PrefixIsNotAFolder", {"/a/b/"}, "/a/bc/", ""},
        WalkCase{"EmptyPathFindsNothing", {"/"}, "", ""},
        WalkCase{"MultiByteFolders", {"/caf\xC3\xA9/"}, "/caf\xC3\xA9/x/", "/caf\xC3\xA9/"}),
    [](const auto &info) { return info.param.name; });

// A zeroed subscription has an empty path. The unchanged symbol count shows that the walk ended
// before it made a key, which the null result alone would not tell.
TEST_F(PluginTest, EmptyPathWalksWithoutMakingKeys) {
  dirsentry sub{};
  host_stats before{}, after{};
  host_get_stats(&before);
  fseventstream *found = reinterpret_cast<fseventstream *>(&sub);
  m.dirsentry_findstream(&sub, &found);
  host_get_stats(&after);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(after.symbols, before.symbols);
}

// Only a folder without its final "/" tells the two starts apart: the exact
// probe adds the "/" itself, the other start begins one level up.
TEST_F(PluginTest, SkipExactStartsOneLevelUpWithoutFinalSlash) {
  static char token;
  host_symbol *key = m.dirsentry_hashsym_forpath("/a/b/", 0);
  ASSERT_EQ(hashtab_store(m.dirsentry_registry(), key, &token), 0);
  dirsentry sub{};
  m.dirsentry_copypath(sub.pathname, "/a/b");
  fseventstream *found = nullptr;
  m.dirsentry_findstream(&sub, &found);
  EXPECT_EQ(found, reinterpret_cast<fseventstream *>(&token));
  sub.skipexact = 1;
  // From "/a/b" this walk begins at "/a/" and goes on to "/", missing the registered "/a/b/". The
  // variable still holds the token from the first walk, so the null below has to be written by
  // this one.
  m.dirsentry_findstream(&sub, &found);
  EXPECT_EQ(found, nullptr);
  hashtab_chuckkey(m.dirsentry_registry(), key);
}

}  // namespace
