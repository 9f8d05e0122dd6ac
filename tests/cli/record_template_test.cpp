// --format's records, in process: every directive, and every byte of a name.
#include "record_template.h"

#include <gtest/gtest.h>
#include <platform/FSEvents.h>

#include "record_format.h"

using namespace dirsentry_cli;

namespace {

// Compiles the format and appends one record to an empty string. A format that does not compile is
// a test failure showing its error, and gives "" instead of reading an empty optional.
std::string rendered(const std::string &format, const Notification &n, bool escape = true) {
  std::string error;
  std::optional<RecordTemplate> layout = RecordTemplate::compile(format, error);
  EXPECT_TRUE(layout) << format << ": " << error;
  std::string out;
  if (layout) layout->append(out, n, escape);
  return out;
}

constexpr uint32_t kCreatedFile = kFSEventStreamEventFlagItemCreated |
                                  kFSEventStreamEventFlagItemModified |
                                  kFSEventStreamEventFlagItemIsFile;

}  // namespace

TEST(RecordTemplate, EachDirective) {
  Notification file{{1700000000, 123456789}, "/w/", "/w/src/a.c", true, kCreatedFile, 42};
  Notification folder{{1700000000, 0}, "/w/", "/w/src/"};
  // Each case refers to one of the two notifications above, which must outlive the table. The
  // expected time ends in .123456 for 123456789 ns: the digits past microseconds are cut, not
  // rounded. A folder's path ends in a slash, so its %f is empty.
  struct Case {
    const char *format;
    const Notification &n;
    std::string expected;
  } cases[] = {
      {"%p", file, "/w/src/a.c"},
      {"%d|%f", file, "/w/src|a.c"},
      {"%d|%f", folder, "/w/src|"},
      {"%k %y %i", file, "created,modified file 42"},
      {"%t", file, "2023-11-14T22:13:20.123456Z"},
      {"%w", file, "/w/"},
      {"100%% %f!", file, "100% a.c!"},
      {"no directives", file, "no directives"},
      {"", file, ""},
  };
  for (const Case &c : cases) EXPECT_EQ(rendered(c.format, c.n), c.expected) << c.format;
}

TEST(RecordTemplate, NamesAreEscapedUnlessRaw) {
  Notification n{{0, 0}, "/w/", "/w/a\nb\\c\xff", true, 0, 0};
  // Newline and backslash are escaped, while the byte 0xff passes through as it is.
  EXPECT_EQ(rendered("%f", n), "a\\nb\\\\c\xff");
  EXPECT_EQ(rendered("%f", n, false), "a\nb\\c\xff");
}

TEST(RecordTemplate, RefusesUnknownDirectives) {
  // Besides unknown letters, a percent sign that ends the format or stands before a newline is
  // refused, and case counts: %p is known, %P is not.
  for (const char *format : {"%x", "%p %", "%P", "ok %\n"}) {
    std::string error;
    EXPECT_FALSE(RecordTemplate::compile(format, error)) << format;
    EXPECT_NE(error.find("--format"), std::string::npos) << error;
  }
}
