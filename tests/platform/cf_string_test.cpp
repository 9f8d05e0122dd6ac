/*
 * Checks strings from creation to reading back: make turns UTF-8 bytes into a string, the call
 * under test works on it, and utf8_of brings the bytes out again for comparison. Two tables drive
 * parameterized tests, one on which byte sequences are accepted and one on the normalization
 * forms; the other tests cover limits, buffer boundaries and refused arguments. Lengths count
 * UTF-16 units while buffer sizes count bytes, and several cases exist to keep the two apart.
 */
#include <gtest/gtest.h>
#include <platform/CoreFoundation.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

CFStringRef make(const std::string &text) {
  return CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8);
}

std::string utf8_of(CFStringRef s) {
  // Four bytes per UTF-16 unit is more than enough: a single unit takes at most three bytes, and a
  // four-byte character is a pair of units. The added byte is for the terminator, so an empty
  // string still gets a buffer of 1.
  std::vector<char> buffer(4 * static_cast<size_t>(CFStringGetLength(s)) + 1);
  EXPECT_TRUE(CFStringGetCString(s, buffer.data(), static_cast<CFIndex>(buffer.size()),
                                 kCFStringEncodingUTF8));
  return buffer.data();
}

// utf16_length is read only when valid is true. It counts units, not bytes: four_byte_is_a_pair
// gives 2, and after_long_ascii_run gives 16 + 1 + 8 = 25.
struct Utf8Case {
  const char *name;
  std::string bytes;
  bool valid;
  CFIndex utf16_length;
};

// Every way UTF-8 can be ill-formed, next to its nearest well-formed
// neighbour; the long ASCII runs reach the eight-bytes-at-a-time path.
const Utf8Case kUtf8Cases[] = {
    {"empty", "", true, 0},
    {"ascii", "/Users/me/Music/", true, 16},
    {"two_byte", "caf\xC3\xA9", true, 4},
    {"three_byte", "\xE2\x82\xAC", true, 1},
    {"four_byte_is_a_pair", "\xF0\x9D\x84\x9E", true, 2},
    {"last_before_surrogates", "\xED\x9F\xBF", true, 1},
    {"first_after_surrogates", "\xEE\x80\x80", true, 1},
    {"largest_code_point", "\xF4\x8F\xBF\xBF", true, 2},
    {"after_long_ascii_run", "abcdefghijklmnop\xC3\xA9qrstuvwx", true, 25},
    {"overlong_two_byte_slash", "\xC0\xAF", false, 0},
    {"overlong_two_byte_c1", "\xC1\xBF", false, 0},
    {"overlong_three_byte", "\xE0\x80\xAF", false, 0},
    {"overlong_four_byte", "\xF0\x80\x80\xAF", false, 0},
    {"surrogate_high", "\xED\xA0\x80", false, 0},
    {"surrogate_low", "\xED\xBF\xBF", false, 0},
    {"too_large_f4", "\xF4\x90\x80\x80", false, 0},
    {"too_large_f5", "\xF5\x80\x80\x80", false, 0},
    {"byte_ff", "a\xFF", false, 0},
    {"lone_continuation", "\x80", false, 0},
    {"truncated_two_byte_at_end", "abc\xC3", false, 0},
    {"truncated_three_byte", "\xE2\x82", false, 0},
    {"truncated_four_byte", "\xF0\x9D\x84", false, 0},
    {"lead_then_ascii", "\xE2\x82z", false, 0},
    {"invalid_after_long_ascii_run", "abcdefgh\x80", false, 0},
};

// gtest finds this through the argument's type; failures then show the case's name instead of its
// raw, possibly ill-formed bytes.
void PrintTo(const Utf8Case &c, std::ostream *out) { *out << c.name; }

class Utf8Validation : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Validation, AcceptsExactlyWellFormedText) {
  const Utf8Case &c = GetParam();
  CFStringRef s = make(c.bytes);
  // A refused text gives null, so there is nothing to read back or release.
  if (!c.valid) {
    EXPECT_EQ(s, nullptr);
    return;
  }
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(CFStringGetLength(s), c.utf16_length);
  EXPECT_EQ(utf8_of(s), c.bytes);
  CFRelease(s);
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(CFString, Utf8Validation, testing::ValuesIn(kUtf8Cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(CFString, OnlyUtf8IsAccepted) {
  EXPECT_EQ(CFStringCreateWithCString(kCFAllocatorDefault, "abc", 0x0600), nullptr);
  EXPECT_EQ(CFStringCreateWithCString(kCFAllocatorDefault, nullptr, kCFStringEncodingUTF8),
            nullptr);
  CFStringRef s = make("abc");
  // Filled beforehand, so the empty string seen below can only come from the failed call, which
  // must terminate the buffer at its first byte.
  char buffer[8] = "xxxxxxx";
  EXPECT_FALSE(CFStringGetCString(s, buffer, sizeof buffer, 0x0600));
  EXPECT_STREQ(buffer, "");
  CFRelease(s);
}

// input and expected are UTF-8; a case where the two are equal checks that normalization leaves
// such text alone.
struct NormalizationCase {
  const char *name;
  std::string input;
  CFStringNormalizationForm form;
  std::string expected;
};

const NormalizationCase kNormalizationCases[] = {
    {"decomposed_e_acute_to_c", "e\xCC\x81", kCFStringNormalizationFormC, "\xC3\xA9"},
    {"hangul_jamo_to_c", "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8", kCFStringNormalizationFormC,
     "\xEA\xB0\x81"},
    {"hangul_syllable_to_d", "\xEA\xB0\x81", kCFStringNormalizationFormD,
     "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8"},
    {"composed_to_d", "/caf\xC3\xA9/", kCFStringNormalizationFormD, "/cafe\xCC\x81/"},
    {"already_c_unchanged", "/Users/me/caf\xC3\xA9/", kCFStringNormalizationFormC,
     "/Users/me/caf\xC3\xA9/"},
    {"ascii_unchanged_c", "/Users/ME/Music/", kCFStringNormalizationFormC, "/Users/ME/Music/"},
    {"ascii_unchanged_kd", "/tmp/x/", kCFStringNormalizationFormKD, "/tmp/x/"},
    {"ligature_to_kc", "\xEF\xAC\x81le", kCFStringNormalizationFormKC, "file"},
    {"ligature_kept_by_c", "\xEF\xAC\x81le", kCFStringNormalizationFormC, "\xEF\xAC\x81le"},
    // o, dot below, horn: the marks are reordered before they compose.
    {"reordered_marks_to_c", "o\xCC\xA3\xCC\x9B", kCFStringNormalizationFormC, "\xE1\xBB\xA3"},
    // One code point becomes eighteen, outgrowing the first guess of every buffer.
    {"ligature_of_eighteen_to_kd", "\xEF\xB7\xBA", kCFStringNormalizationFormKD,
     "\xD8\xB5\xD9\x84\xD9\x89 \xD8\xA7\xD9\x84\xD9\x84\xD9\x87 \xD8\xB9\xD9\x84\xD9\x8A\xD9\x87 "
     "\xD9\x88\xD8\xB3\xD9\x84\xD9\x85"},
};

void PrintTo(const NormalizationCase &c, std::ostream *out) { *out << c.name; }

class Normalization : public testing::TestWithParam<NormalizationCase> {};

TEST_P(Normalization, GivesTheFormAndUpdatesTheLength) {
  const NormalizationCase &c = GetParam();
  CFStringRef original = make(c.input);
  ASSERT_NE(original, nullptr);
  // A maximum length of 0 sets no limit, which the growing cases need: one unit can become
  // eighteen.
  CFMutableStringRef copy = CFStringCreateMutableCopy(kCFAllocatorDefault, 0, original);
  ASSERT_NE(copy, nullptr);
  CFStringNormalize(copy, c.form);
  EXPECT_EQ(utf8_of(copy), c.expected);
  // A new string made from the expected bytes supplies the length to compare with, so a count left
  // over from before normalization would show: e plus its accent starts as 2 units and must end as
  // 1.
  CFStringRef expected = make(c.expected);
  EXPECT_EQ(CFStringGetLength(copy), CFStringGetLength(expected));
  EXPECT_EQ(utf8_of(original), c.input) << "the copy must not share text with its original";
  CFRelease(expected);
  CFRelease(copy);
  CFRelease(original);
}

INSTANTIATE_TEST_SUITE_P(CFString, Normalization, testing::ValuesIn(kNormalizationCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Decomposition outgrows the copy's own storage and composition shrinks it
// back; both moves must keep the text intact.
TEST(CFString, NormalizationRoundTripOfLongText) {
  // Composed, each round is 3 bytes and 2 units; decomposed, it is 4 bytes and 3 units. Over 5000
  // rounds the text goes from 15000 to 20000 bytes and back, and its length from 10000 to 15000
  // units.
  std::string composed;
  for (int i = 0; i < 5000; ++i) composed += "\xC3\xA9/";
  std::string decomposed;
  for (int i = 0; i < 5000; ++i) decomposed += "e\xCC\x81/";
  CFStringRef original = make(composed);
  CFMutableStringRef copy = CFStringCreateMutableCopy(kCFAllocatorDefault, 0, original);
  CFStringNormalize(copy, kCFStringNormalizationFormD);
  EXPECT_EQ(utf8_of(copy), decomposed);
  EXPECT_EQ(CFStringGetLength(copy), 15000);
  CFStringNormalize(copy, kCFStringNormalizationFormC);
  EXPECT_EQ(utf8_of(copy), composed);
  EXPECT_EQ(CFStringGetLength(copy), 10000);
  // Grows the text a second time, now after its storage has been through both a growth and a
  // shrink.
  CFStringNormalize(copy, kCFStringNormalizationFormD);
  EXPECT_EQ(utf8_of(copy), decomposed);
  CFRelease(copy);
  CFRelease(original);
}

TEST(CFString, MutableCopyHonoursItsLimit) {
  CFStringRef s = make("caf\xC3\xA9");  // four UTF-16 units, five bytes
  // The limit counts UTF-16 units, so 4 is enough although the text takes five bytes. 3 is too
  // short and is refused rather than cutting the text off, 0 means no limit, and a negative limit
  // is invalid.
  struct {
    CFIndex max_length;
    bool copied;
  } const cases[] = {{0, true}, {4, true}, {100, true}, {3, false}, {-1, false}};
  for (const auto &c : cases) {
    CFMutableStringRef copy = CFStringCreateMutableCopy(kCFAllocatorDefault, c.max_length, s);
    EXPECT_EQ(copy != nullptr, c.copied) << c.max_length;
    if (copy) {
      EXPECT_EQ(utf8_of(copy), "caf\xC3\xA9");
    }
    // Also reached with null in the refused cases, which CFRelease ignores.
    CFRelease(copy);
  }
  EXPECT_EQ(CFStringCreateMutableCopy(kCFAllocatorDefault, 0, nullptr), nullptr);
  CFRelease(s);
}

// The terminated text needs size + 1 bytes; one byte less must fail and
// leave nothing in the buffer that could pass for a path.
TEST(CFString, GetCStringAtTheExactBoundary) {
  // The second text has 3 units but 6 bytes, so a check against the length instead of the byte
  // size would let it into a buffer that is too small.
  for (const std::string &text : {std::string("/a/b/"), std::string("\xC3\xA9\xC3\xA9\xC3\xA9")}) {
    CFStringRef s = make(text);
    const CFIndex size = static_cast<CFIndex>(text.size());
    // The spare bytes let the test look past the size it passes without leaving the vector.
    std::vector<char> buffer(text.size() + 8, 'x');

    EXPECT_FALSE(CFStringGetCString(s, buffer.data(), size, kCFStringEncodingUTF8)) << text;
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], 'x') << "nothing past the first byte is written on failure";

    EXPECT_TRUE(CFStringGetCString(s, buffer.data(), size + 1, kCFStringEncodingUTF8));
    EXPECT_EQ(std::string(buffer.data()), text);
    EXPECT_EQ(buffer[text.size() + 1], 'x') << "nothing past the terminator is written";
    CFRelease(s);
  }
}

TEST(CFString, GetCStringWithNoRoomTouchesNothing) {
  CFStringRef s = make("abc");
  // With a size of 0 or less not even a terminator may be written. The later call with size 1 has
  // room for one, so the null string fails there but still empties the buffer.
  char byte = 'x';
  EXPECT_FALSE(CFStringGetCString(s, &byte, 0, kCFStringEncodingUTF8));
  EXPECT_FALSE(CFStringGetCString(s, &byte, -5, kCFStringEncodingUTF8));
  EXPECT_EQ(byte, 'x');
  EXPECT_FALSE(CFStringGetCString(s, nullptr, 10, kCFStringEncodingUTF8));
  EXPECT_FALSE(CFStringGetCString(nullptr, &byte, 1, kCFStringEncodingUTF8));
  EXPECT_EQ(byte, '\0');
  EXPECT_EQ(CFStringGetLength(nullptr), 0);
  CFRelease(s);
}

}  // namespace
