// Output formats in process: every byte a file name can hold must come back.
#include <gtest/gtest.h>
#include <platform/FSEvents.h>

#include <string>

#include "json_reader.h"
#include "record_format.h"
#include "text_escape.h"

using namespace dirsentry_cli;

namespace {

std::string plain(std::string_view path) {
  std::string out;
  append_plain_escaped(out, path);
  return out;
}

// Undoes the plain escapes, independently of the code under test.
std::string unescape_plain(const std::string &line) {
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\\') {
      out += line[i];
      continue;
    }
    // For \x07, i is on the x: the two digits after it are read as hexadecimal, and i moves to the
    // second digit for the loop to step past. A backslash ending the line reads the string's
    // closing NUL and so yields the bad escape mark.
    char e = line[++i];
    if (e == 'n')
      out += '\n';
    else if (e == 'r')
      out += '\r';
    else if (e == 't')
      out += '\t';
    else if (e == '\\')
      out += '\\';
    else if (e == 'x')
      out += static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16)), i += 2;
    else
      out += "<bad escape>";
  }
  return out;
}

// The time is fixed so that TimeIsUtcWithMicroseconds can compare the exact text. The record comes
// back with its closing newline, which callers take off before parsing.
std::string json_record(std::string_view watch, std::string_view path) {
  std::string out;
  append_record(out, OutputFormat::kJson, Notification{{1700000000, 123456789}, watch, path});
  return out;
}

// Every byte but NUL, and sequences that look like UTF-8 but are not.
std::string every_byte() {
  std::string bytes;
  // The counter is an int because an unsigned char would wrap to 0 before reaching 256 and the
  // loop would not end.
  for (int b = 1; b < 256; ++b) bytes += static_cast<char>(b);
  return bytes;
}

}  // namespace

TEST(PlainFormat, EscapesWhatWouldBreakALine) {
  // The second and third paths show why a backslash is doubled: a real newline and a backslash
  // followed by an n would otherwise print alike. Control bytes and 0x7f become \x with two
  // digits, and bytes from 0x80 up stay as they are, valid UTF-8 or not.
  struct Case {
    std::string path, expected;
  } cases[] = {
      {"/a/b/", "/a/b/"},
      {"/a\nb/", "/a\\nb/"},
      {"/a\\nb/", "/a\\\\nb/"},
      {"/tab\there/", "/tab\\there/"},
      {"/cr\r/", "/cr\\r/"},
      {"/bell\x07\x7f/", "/bell\\x07\\x7f/"},
      {"/caf\xc3\xa9/", "/caf\xc3\xa9/"},
      {"/raw\xff\xfe/", "/raw\xff\xfe/"},
  };
  for (const Case &c : cases) EXPECT_EQ(plain(c.path), c.expected) << c.path;
}

TEST(PlainFormat, EveryByteRoundTripsOnOneLine) {
  std::string path = "/x/" + every_byte() + "/";
  std::string line = plain(path);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(unescape_plain(line), path);
}

TEST(Utf8Validation, RejectsEveryMalformedShape) {
  // The malformed rows sit just outside what is allowed: ed a0 80 would decode to U+D800, the
  // first surrogate, and f4 90 80 80 to U+110000, one past the last code point accepted above.
  struct Case {
    const char *bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"ascii", true},
      {"\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xc0\xaf", false},          // overlong "/"
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\xe2\x82", false},          // truncated
      {"\x80", false},              // lone continuation
      {"\xff", false},
  };
  for (const Case &c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Base64, MatchesTheStandardVectors) {
  using namespace std::string_literals;
  // Lengths 0 to 6 cover no padding, one and two signs. In the last row ff fe 00 splits into 63,
  // 63, 56 and 0, which reach the slash, the digit 4 and A; its s suffix keeps the NUL, at which a
  // plain literal would end.
  struct Case {
    std::string raw, encoded;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {"\xff\xfe\x00"s, "//4A"}};
  for (const Case &c : cases) {
    std::string out;
    append_base64(out, c.raw);
    EXPECT_EQ(out, c.encoded) << c.raw;
  }
}

TEST(JsonFormat, RecordsParseBackToTheExactBytes) {
  const std::string paths[] = {
      "/home/me/src/",
      "/a\nb/",
      "/quote\"back\\slash/",
      "/control\x01\x1f/",
      "/caf\xc3\xa9/",
      "/raw\xff/",
      "/mixed\xc3\xa9\xed\xa0\x80\xe2\x82/",
      "/all/" + every_byte() + "/",
  };
  for (const std::string &path : paths) {
    // The watch path is not valid UTF-8 in any round, so its exact bytes must come back even
    // beside a plain path.
    std::string record = json_record("/watch\xfe/", path);
    ASSERT_EQ(record.back(), '\n');
    // parse_flat_object skips spaces and tabs but not newlines, so the record's end has to come
    // off first.
    record.pop_back();
    EXPECT_EQ(record.find('\n'), std::string::npos);
    auto object = parse_flat_object(record);
    ASSERT_TRUE(object) << record;
    EXPECT_EQ(exact_value(*object, "path"), path);
    EXPECT_EQ(exact_value(*object, "watch"), "/watch\xfe/");
    // The base64 twin appears only when the path is not valid UTF-8; exact_value prefers it when
    // it is there.
    EXPECT_EQ(object->count("path_bytes"), is_valid_utf8(path) ? 0u : 1u);
    EXPECT_TRUE(is_valid_utf8(record)) << "JSON text must be UTF-8";
  }
}

TEST(JsonFormat, FolderSignalsAreNamedMembers) {
  struct Case {
    uint32_t flags;
    std::vector<std::string> named;
  } cases[] = {
      {0, {}},
      {kFSEventStreamEventFlagMustScanSubDirs | kFSEventStreamEventFlagKernelDropped,
       {"rescan", "kernel_dropped"}},
      {kFSEventStreamEventFlagMustScanSubDirs | kFSEventStreamEventFlagUserDropped,
       {"rescan", "user_dropped"}},
      {kFSEventStreamEventFlagRootChanged, {"root_changed"}},
      {kFSEventStreamEventFlagMount | kFSEventStreamEventFlagItemIsDir, {"mount"}},
      {kFSEventStreamEventFlagUnmount, {"unmount"}},
  };
  for (const Case &c : cases) {
    std::string out;
    Notification n{{1700000000, 0}, "/w/", "/w/x/"};
    n.flags = c.flags;
    append_record(out, OutputFormat::kJson, n);
    out.pop_back();
    auto object = parse_flat_object(out);
    ASSERT_TRUE(object) << out;
    // The 3 are time, watch and path. Each named signal adds one, so a rescan with a drop makes 5,
    // and the directory flag beside the mount adds nothing.
    EXPECT_EQ(object->size(), 3 + c.named.size()) << out;
    for (const std::string &name : c.named)
      EXPECT_EQ(object->count(name) ? object->at(name) : "", "true") << out;
  }
  std::string plain;
  Notification n{{}, "/w/", "/w/x/"};
  n.flags = kFSEventStreamEventFlagMustScanSubDirs;
  append_record(plain, OutputFormat::kPlain, n);
  EXPECT_EQ(plain, "/w/x/\n") << "plain records keep to the path";
}

TEST(JsonFormat, TimeIsUtcWithMicroseconds) {
  std::string record = json_record("/w/", "/w/");
  record.pop_back();
  auto object = parse_flat_object(record);
  ASSERT_TRUE(object);
  // 123456789 nanoseconds are cut to .123456, not rounded up to .123457.
  EXPECT_EQ(object->at("time"), "2023-11-14T22:13:20.123456Z");
}

TEST(NullFormat, KeepsRawBytesAndEndsWithNul) {
  std::string out;
  std::string path = "/a\nb\\\xff/";
  append_record(out, OutputFormat::kNull, Notification{{}, "/", path});
  // The NUL is built by count, because appending the literal "\0" would add nothing.
  EXPECT_EQ(out, path + std::string(1, '\0'));
}
