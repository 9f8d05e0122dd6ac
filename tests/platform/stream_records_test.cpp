// The inotify record decoder over byte buffers as the kernel writes them,
// and cut or corrupted ones it never should: nothing outside the buffer is
// read, and a bad record ends the walk with what came before it intact.
#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "fsevents/linux/inotify_decoder.h"

namespace platform::fsevents {
namespace {

// A record as the kernel lays it out: `len` counts the name, its NUL and
// the padding.
std::string record(int wd, std::uint32_t mask, std::uint32_t cookie, std::string_view name,
                   std::uint32_t len) {
  inotify_event e{};
  e.wd = wd;
  e.mask = mask;
  e.cookie = cookie;
  e.len = len;
  std::string out(reinterpret_cast<const char *>(&e), sizeof e);
  std::string padded(name);
  padded.resize(len, '\0');
  return out + padded;
}

// A record whose length field says `len`, whatever follows it.
std::string with_length(std::string r, std::uint32_t len) {
  std::memcpy(r.data() + offsetof(inotify_event, len), &len, sizeof len);
  return r;
}

std::string record(int wd, std::uint32_t mask, std::string_view name) {
  return record(wd, mask, 0, name, name.empty() ? 0 : (name.size() + 16) / 16 * 16);
}

struct Walk {
  std::vector<InotifyRecord> records;
  bool malformed;
  std::size_t consumed;
};

Walk walk(std::string_view bytes) {
  InotifyRecords records(bytes);
  Walk w;
  for (InotifyRecord r; records.next(r);) w.records.push_back(r);
  w.malformed = records.malformed();
  w.consumed = records.consumed();
  return w;
}

TEST(InotifyRecords, DecodesWhatTheKernelWrites) {
  const std::string bytes = record(1, IN_CREATE | IN_ISDIR, "new") +
                            record(2, IN_MOVED_FROM, 7, "a name of 16 b..", 32) +
                            record(-1, IN_Q_OVERFLOW, "") + record(3, IN_DELETE_SELF, "");
  const Walk w = walk(bytes);
  ASSERT_EQ(4u, w.records.size());
  EXPECT_FALSE(w.malformed);
  EXPECT_EQ(bytes.size(), w.consumed);
  EXPECT_EQ(1, w.records[0].wd);
  EXPECT_EQ(IN_CREATE | IN_ISDIR, w.records[0].mask);
  EXPECT_EQ("new", w.records[0].name);
  EXPECT_EQ(7u, w.records[1].cookie);
  EXPECT_EQ("a name of 16 b..", w.records[1].name);
  EXPECT_EQ(48u, w.records[1].bytes.size());
  EXPECT_EQ(-1, w.records[2].wd);
  EXPECT_EQ("", w.records[3].name);
  // Each record's bytes are its slice of the buffer: they decode alone.
  for (const InotifyRecord &r : w.records) {
    const Walk again = walk(r.bytes);
    ASSERT_EQ(1u, again.records.size());
    EXPECT_EQ(r.name, again.records[0].name);
  }
}

TEST(InotifyRecords, StopsAtAMalformedRecordKeepingThoseBefore) {
  const std::string good = record(1, IN_CREATE, "ok");
  // Cut records can only end a buffer; the others may be followed by
  // good ones, which must not be read.
  struct Case {
    const char *what;
    std::string bad;
    bool last;
  } cases[] = {
      {"header cut off", record(2, IN_CREATE, "x").substr(0, 10), true},
      {"name cut off", record(2, IN_CREATE, "x").substr(0, 20), true},
      {"length past the end", with_length(record(2, IN_CREATE, "x"), 0xFFFFFFF0u), false},
      {"length one past the end", with_length(record(2, IN_CREATE, "x"), 17), true},
      {"name without its NUL", record(2, IN_CREATE, 0, "abcd", 4), false},
      {"length with no name", record(2, IN_CREATE, 0, "", 16), false},
      {"a slash", record(2, IN_CREATE, "a/b"), false},
      {"dot dot", record(2, IN_CREATE, ".."), false},
      {"dot", record(2, IN_CREATE, "."), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = good + c.bad + (c.last ? "" : good);
    const Walk w = walk(bytes);
    ASSERT_EQ(1u, w.records.size());
    EXPECT_EQ("ok", w.records[0].name);
    EXPECT_TRUE(w.malformed);
    EXPECT_EQ(good.size(), w.consumed);
  }
}

TEST(InotifyRecords, EveryCutOfAGoodBufferIsReadWithinIt) {
  const std::string bytes =
      record(1, IN_CREATE, "first") + record(2, IN_MODIFY, "") + record(3, IN_DELETE, "last");
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    // A copy of exactly `cut` bytes, so that a read past it is caught by the
    // address sanitizer.
    std::vector<char> copy(bytes.begin(), bytes.begin() + static_cast<long>(cut));
    const Walk w = walk({copy.data(), copy.size()});
    const bool at_boundary = cut == 0 || cut == 32 || cut == 48 || cut == bytes.size();
    EXPECT_EQ(!at_boundary, w.malformed) << cut;
    for (const InotifyRecord &r : w.records) {
      EXPECT_GE(r.name.data(), copy.data());
      EXPECT_LE(r.name.data() + r.name.size(), copy.data() + copy.size());
    }
  }
}

}  // namespace
}  // namespace platform::fsevents
