// Path keys: the reversed, optionally folded folder path as a host symbol.
#include <ostream>
#include <string>

#include "alloc_counter.h"
#include "plugin_support.h"

namespace {

// A path, the folding flag and the key text they should give. The flag is a byte in which any
// value but 0 turns folding on, which the row with 255 checks.
struct KeyCase {
  std::string path;
  unsigned char lowercase;
  std::string text;
};
void PrintTo(const KeyCase &c, std::ostream *os) { *os << c.path; }

class Keys : public PluginTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(Keys, MakeTheReversedSymbol) {
  const KeyCase &c = GetParam();
  host_symbol *key = m.dirsentry_hashsym_forpath(c.path.c_str(), c.lowercase);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(std::string(key->name), c.text);
  // The key must be the very symbol the host gives for that text, so two keys can be compared by
  // pointer.
  EXPECT_EQ(key, gensym(c.text.c_str()));
}

// A missing final slash is added before the bytes are reversed: "a" becomes "a/" and then "/a",
// while "/" already ends in one and stays as it is. In the last row the literal is split after
// \xC3 because the letters "fac" are hex digits and would be read as part of the escape.
INSTANTIATE_TEST_SUITE_P(
    Examples, Keys,
    ::testing::Values(KeyCase{"/Users/me/Music/", 0, "/cisuM/em/sresU/"},
                      KeyCase{"/Users/me/Music", 0, "/cisuM/em/sresU/"},
                      KeyCase{"/Users/Me/Music/", 1, "/cisum/em/sresu/"},
                      KeyCase{"/users/me/music", 1, "/cisum/em/sresu/"},
                      KeyCase{"/Volumes/Data/", 1, "/atad/semulov/"},
                      KeyCase{"/Volumes/Data/", 255, "/atad/semulov/"}, KeyCase{"/", 0, "/"},
                      KeyCase{"/", 1, "/"}, KeyCase{"a", 0, "/a"},
                      // Multi-byte characters come out byte-reversed and unfolded.
                      KeyCase{"/\xC3\x89t\xC3\xA9/", 1, "/\xA9\xC3t\x89\xC3/"},
                      KeyCase{"/Caf\xC3\x89", 1,
                              "/\x89\xC3"
                              "fac/"}));

// Folding touches A-Z only: their neighbours in ASCII, the other printable
// bytes, control bytes and every byte from 0x80 up stay as they are.
TEST_F(PluginTest, FoldingLowersOnlyAsciiCapitals) {
  struct Case {
    const char *path;
    const char *key;
  };
  // "@" (0x40) and "[" (0x5B) sit right beside A to Z (0x41 to 0x5A). A fold that set bit 0x20
  // without checking the range would turn them into "`" and "{".
  const Case cases[] = {
      {"/@AZ[/", "/[za@/"},
      {"/`az{/", "/{za`/"},
      {"/MiXeD Case 09/", "/90 esac dexim/"},
      {"/\x01\x1F\x7F/", "/\x7F\x1F\x01/"},
      {"/\x80\xC0\xC9\xDE\xFF/", "/\xFF\xDE\xC9\xC0\x80/"},
      {"/!\"#$%&'()*+,-.:;<=>?\\]^_|}~/", "/~}|_^]\\?>=<;:.-,+*)('&%$#\"!/"},
  };
  for (const Case &c : cases) {
    host_symbol *key = m.dirsentry_hashsym_forpath(c.path, 1);
    ASSERT_NE(key, nullptr) << c.path;
    EXPECT_EQ(std::string(key->name), c.key) << c.path;
  }
}

TEST_F(PluginTest, KeysOfTheSameFolderAreOneSymbol) {
  EXPECT_EQ(m.dirsentry_hashsym_forpath("/Users/me/Music/", 0),
            m.dirsentry_hashsym_forpath("/Users/me/Music", 0));
  // Folding makes the two spellings one symbol; the last check shows that without it they stay
  // apart.
  EXPECT_EQ(m.dirsentry_hashsym_forpath("/Users/Me/Music/", 1),
            m.dirsentry_hashsym_forpath("/users/me/music", 1));
  EXPECT_NE(m.dirsentry_hashsym_forpath("/Users/Me/Music/", 0),
            m.dirsentry_hashsym_forpath("/users/me/music/", 0));
}

// The key must fit a 2048-byte buffer with its final "/" and terminator.
struct LimitCase {
  std::string name;
  size_t length;
  bool ends_with_slash;
  bool in_domain;
};
void PrintTo(const LimitCase &c, std::ostream *os) { *os << c.name; }

class KeyLimits : public PluginTest, public ::testing::WithParamInterface<LimitCase> {};

// The paths are "/Ab" and a run of "x" (and "/"): their keys, when they have
// one, are "/", the run, then "bA/" (folded: "ba/").
TEST_P(KeyLimits, AcceptOnlyWhatFits) {
  const LimitCase &c = GetParam();
  // Takes off the 3 bytes of "/Ab" and, where there is one, the final slash, so the whole path has
  // exactly the wanted length.
  const std::string run(c.length - (c.ends_with_slash ? 4 : 3), 'x');
  const std::string path = "/Ab" + run + (c.ends_with_slash ? "/" : "");
  ASSERT_EQ(path.size(), c.length);
  // Both forms must have the same limit, since folding never changes the length.
  for (unsigned char lowercase : {0, 1}) {
    host_symbol *key = m.dirsentry_hashsym_forpath(path.c_str(), lowercase);
    if (!c.in_domain) {
      EXPECT_EQ(key, nullptr) << "lowercase " << int(lowercase);
      continue;
    }
    ASSERT_NE(key, nullptr) << "lowercase " << int(lowercase);
    EXPECT_EQ(std::string(key->name), "/" + run + (lowercase ? "ba/" : "bA/"));
  }
}

// A path of 2047 bytes that ends in a slash needs 2048 with its terminator and just fits. Without
// the slash one byte more is needed, so 2046 is the longest that fits and 2047 is refused. The
// rows of 5000 lie far past the end of the buffer.
INSTANTIATE_TEST_SUITE_P(Lengths, KeyLimits,
                         ::testing::Values(LimitCase{"Slash2047", 2047, true, true},
                                           LimitCase{"NoSlash2046", 2046, false, true},
                                           LimitCase{"NoSlash2047", 2047, false, false},
                                           LimitCase{"Slash2048", 2048, true, false},
                                           LimitCase{"NoSlash5000", 5000, false, false},
                                           LimitCase{"Slash5000", 5000, true, false}),
                         [](const auto &info) { return info.param.name; });

TEST_F(PluginTest, EmptyAndNullPathsHaveNoKey) {
  // An empty path gives no key; it isn't treated as "/", though a missing final slash is otherwise
  // added.
  EXPECT_EQ(m.dirsentry_hashsym_forpath("", 0), nullptr);
  EXPECT_EQ(m.dirsentry_hashsym_forpath("", 1), nullptr);
  EXPECT_EQ(m.dirsentry_hashsym_forpath(nullptr, 0), nullptr);
}

TEST_F(PluginTest, KeysAndWalksAllocateNothingOnceInterned) {
  dirsentry sub{};
  m.dirsentry_copypath(sub.pathname, "/alloc/check/some/deep/folder/of/the/test/");
  host_hashtab *registry = m.dirsentry_registry();
  host_symbol *enclosing = m.dirsentry_hashsym_forpath("/alloc/check/", 0);
  // Only the address of this byte matters: it stands in the registry as a stream, and the test
  // compares the pointer that comes back.
  static char token;
  ASSERT_EQ(hashtab_store(registry, enclosing, &token), 0);

  // First use interns the symbols.
  fseventstream *found = nullptr;
  // Walks up from the deep folder with both settings of skipexact, as the measured loop does, so
  // that the symbols for the folders on the way exist before counting starts.
  for (unsigned char skip : {0, 1}) {
    sub.skipexact = skip;
    m.dirsentry_findstream(&sub, &found);
  }
  // The path has no capitals, so its folded and unfolded keys are the same text and one symbol.
  m.dirsentry_hashsym_forpath(sub.pathname, 1);

  // The count belongs to this thread, so work on other threads can't disturb it. The checks inside
  // the loop are measured too, and one that fails allocates for its message.
  const long before = thread_heap_allocations();
  for (int round = 0; round < 100; ++round) {
    m.dirsentry_hashsym_forpath(sub.pathname, 0);
    m.dirsentry_hashsym_forpath(sub.pathname, 1);
    for (unsigned char skip : {0, 1}) {
      sub.skipexact = skip;
      m.dirsentry_findstream(&sub, &found);
      EXPECT_EQ(found, reinterpret_cast<fseventstream *>(&token));
    }
  }
  EXPECT_EQ(thread_heap_allocations() - before, 0);
  // Takes the entry out again, so that no later lookup finds the token in place of a stream.
  hashtab_chuckkey(registry, enclosing);
}

// The counter itself must see allocations, or the test above proves nothing.
TEST(AllocCounter, SeesMallocAndNew) {
  const long before = thread_heap_allocations();
  // The volatile pointers keep the compiler from removing allocations whose results are never
  // used.
  void *volatile p = malloc(16);
  int *volatile q = new int(3);
  // At least 2, not exactly 2, so an extra allocation by the library doesn't fail the test.
  EXPECT_GE(thread_heap_allocations() - before, 2);
  delete q;
  free(p);
}

}  // namespace
