/*
 * Pins down strncat_zero, which appends within a size that counts the whole destination,
 * terminator included. A table of cases runs through one loop that checks the result code, the
 * text and the bytes beyond the buffer; two further tests cover null arguments and a source
 * without a terminator.
 */
#include <gtest/gtest.h>
#include <host/interface.h>

#include <cstring>
#include <string>

namespace {

struct Case {
  const char *why;
  std::string dst;  // initial content, terminated unless `unterminated`
  const char *src;
  // "ab" and "cd" need 5 bytes with the terminator, so 5 fits exactly while 4 leaves "abc" and
  // HOST_ERR_TOO_LONG.
  long size;
  std::string expected;
  host_err result;
  bool unterminated = false;
};

TEST(StrncatZero, AppendsWithinTheTotalSize) {
  const Case cases[] = {
      {"fits with room", "ab", "cd", 8, "abcd", HOST_ERR_NONE},
      {"fits exactly", "ab", "cd", 5, "abcd", HOST_ERR_NONE},
      {"one byte short", "ab", "cd", 4, "abc", HOST_ERR_TOO_LONG},
      {"empty source", "ab", "", 3, "ab", HOST_ERR_NONE},
      {"full destination", "abc", "d", 4, "abc", HOST_ERR_TOO_LONG},
      {"size one, empty destination", "", "x", 1, "", HOST_ERR_TOO_LONG},
      {"size one, nothing to add", "", "", 1, "", HOST_ERR_NONE},
      {"empty destination", "", "slash/", 2048, "slash/", HOST_ERR_NONE},
      {"never splits a UTF-8 sequence", "ab", "\xc3\xa9", 4, "ab", HOST_ERR_TOO_LONG},
      {"whole UTF-8 sequence fits", "ab", "\xc3\xa9", 5, "ab\xc3\xa9", HOST_ERR_NONE},
      {"keeps the whole sequences before the cut", "", "\xc3\xa9\xe2\x82\xac", 5, "\xc3\xa9",
       HOST_ERR_TOO_LONG},
      {"unterminated destination is terminated in bounds", "abcdef", "x", 4, "abc",
       HOST_ERR_TOO_LONG, true},
      {"zero size", "ab", "c", 0, "ab", HOST_ERR_INVALID},
      {"negative size", "ab", "c", -5, "ab", HOST_ERR_INVALID},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    // The buffer is `size` bytes followed by guard bytes that must stay.
    const std::size_t size = c.size > 0 ? static_cast<std::size_t>(c.size) : 0;
    // Large enough for the size and for the initial text, whichever is longer, plus 16 guard
    // bytes: size 8 with "ab" gives 24 bytes, size 0 gives 19.
    std::string buffer(std::max(size, c.dst.size() + 1) + 16, '#');
    std::memcpy(buffer.data(), c.dst.data(), c.dst.size());
    // Left out for "abcdef" with size 4, so the first four bytes hold no terminator and the call
    // has to stop at the size by itself.
    if (!c.unterminated) buffer[c.dst.size()] = '\0';
    const std::string guard = buffer.substr(std::max(size, c.dst.size() + 1));

    EXPECT_EQ(strncat_zero(buffer.data(), c.src, c.size), c.result);
    EXPECT_STREQ(buffer.c_str(), c.expected.c_str());
    EXPECT_EQ(buffer.substr(std::max(size, c.dst.size() + 1)), guard);
    // A zero or negative size leaves no byte that could hold a terminator.
    if (size > 0) {
      EXPECT_NE(std::memchr(buffer.data(), '\0', size), nullptr) << "terminated within size";
    }
  }
}

TEST(StrncatZero, NullArgumentsAreRefused) {
  char buffer[8] = "ab";
  EXPECT_EQ(strncat_zero(nullptr, "x", 8), HOST_ERR_INVALID);
  EXPECT_EQ(strncat_zero(buffer, nullptr, 8), HOST_ERR_INVALID);
  EXPECT_STREQ(buffer, "ab");
}

TEST(StrncatZero, ReadsNoMoreSourceThanFits) {
  // Only as much of the source as can fit may be read: it has no terminator.
  char source[4] = {'a', 'b', 'c', 'd'};  // no terminator
  char buffer[3] = "";
  // Three bytes take "ab" and the terminator, so 'c' and 'd' are left over.
  EXPECT_EQ(strncat_zero(buffer, source, sizeof buffer), HOST_ERR_TOO_LONG);
  EXPECT_STREQ(buffer, "ab");
}

}  // namespace
