/*
 * Checks reference counting on single objects: the count starts at 1, rises with retain and falls
 * with release, null passes through, and a built-in constant is unaffected. The last two tests
 * hand CFRelease something that never was, or no longer is, an object; they expect the process to
 * die, so that code runs in a child process.
 */
#include <gtest/gtest.h>
#include <platform/CoreFoundation.h>

namespace {

CFStringRef make(const char *text) {
  return CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8);
}

TEST(CFObject, RetainAndReleaseCountReferences) {
  CFStringRef s = make("counted");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(CFGetRetainCount(s), 1);
  EXPECT_EQ(CFRetain(s), s);
  EXPECT_EQ(CFRetain(s), s);
  EXPECT_EQ(CFGetRetainCount(s), 3);
  CFRelease(s);
  CFRelease(s);
  EXPECT_EQ(CFGetRetainCount(s), 1);
  CFRelease(s);  // frees; the sanitizer build would catch a leak or a double free
}

TEST(CFObject, NullIsIgnored) {
  EXPECT_EQ(CFRetain(nullptr), nullptr);
  CFRelease(nullptr);
  EXPECT_EQ(CFGetRetainCount(nullptr), 0);
}

TEST(CFObject, ConstantsOutliveAnyRelease) {
  const CFIndex before = CFGetRetainCount(kCFRunLoopDefaultMode);
  // Three releases without a retain would use up an ordinary string; the constant must keep both
  // its count and its text.
  for (int i = 0; i < 3; ++i) CFRelease(kCFRunLoopDefaultMode);
  EXPECT_EQ(CFGetRetainCount(kCFRunLoopDefaultMode), before);
  char buffer[64];
  ASSERT_TRUE(
      CFStringGetCString(kCFRunLoopDefaultMode, buffer, sizeof buffer, kCFStringEncodingUTF8));
  EXPECT_STREQ(buffer, "kCFRunLoopDefaultMode");
}

TEST(CFObjectDeathTest, ReleasingSomethingElseStopsWithAMessage) {
  // Starts the test binary afresh for the child instead of only forking, so threads in the parent
  // cannot disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static const long not_an_object[4] = {7, 7, 7, 7};
  EXPECT_DEATH(CFRelease(not_an_object), "not a platform object");
}

TEST(CFObjectDeathTest, ReleasingTwiceStopsWithAMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The sanitizers report the reuse themselves; in a plain build the type
  // check does.
  EXPECT_DEATH(
      {
        CFStringRef s = make("twice");
        CFRelease(s);
        CFRelease(s);
      },
      "");
}

}  // namespace
