#include <gtest/gtest.h>
#include <platform/CoreFoundation.h>

namespace {

CFStringRef make(const char *text) {
  return CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8);
}

// This layer has no callback table type; any non-null pointer asks for
// retained elements.
const CFArrayCallBacks *retaining() {
  static const int marker = 0;
  return reinterpret_cast<const CFArrayCallBacks *>(&marker);
}

TEST(CFArray, NullCallbacksHoldPlainReferences) {
  CFStringRef a = make("/a/");
  CFStringRef b = make("/b/");
  const void *values[] = {a, b};
  CFArrayRef array = CFArrayCreate(kCFAllocatorDefault, values, 2, nullptr);
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(CFArrayGetCount(array), 2);
  EXPECT_EQ(CFArrayGetValueAtIndex(array, 0), a);
  EXPECT_EQ(CFArrayGetValueAtIndex(array, 1), b);
  EXPECT_EQ(CFGetRetainCount(a), 1);
  CFRelease(array);
  EXPECT_EQ(CFGetRetainCount(a), 1);
  CFRelease(a);
  CFRelease(b);
}

TEST(CFArray, CallbacksRetainElementsWhileHeld) {
  CFStringRef a = make("/a/");
  const void *values[] = {a};
  CFArrayRef array = CFArrayCreate(kCFAllocatorDefault, values, 1, retaining());
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(CFGetRetainCount(a), 2);
  CFRelease(a);  // the array now holds the last reference
  EXPECT_EQ(CFGetRetainCount(CFArrayGetValueAtIndex(array, 0)), 1);
  CFRelease(array);  // frees the string too (a leak would show in the sanitizer build)
}

TEST(CFArray, OutOfRangeIndexGivesNull) {
  int x = 0;
  const void *values[] = {&x, &x, &x};
  CFArrayRef array = CFArrayCreate(kCFAllocatorDefault, values, 3, nullptr);
  ASSERT_NE(array, nullptr);
  for (CFIndex index : {-1L, 3L, 1000L, LONG_MIN, LONG_MAX}) {
    EXPECT_EQ(CFArrayGetValueAtIndex(array, index), nullptr) << index;
  }
  EXPECT_EQ(CFArrayGetValueAtIndex(array, 2), &x);
  CFRelease(array);
}

TEST(CFArray, EmptyAndInvalidShapes) {
  CFArrayRef empty = CFArrayCreate(kCFAllocatorDefault, nullptr, 0, nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(CFArrayGetCount(empty), 0);
  EXPECT_EQ(CFArrayGetValueAtIndex(empty, 0), nullptr);
  CFRelease(empty);

  const void *values[] = {nullptr};
  EXPECT_EQ(CFArrayCreate(kCFAllocatorDefault, values, -1, nullptr), nullptr);
  EXPECT_EQ(CFArrayCreate(kCFAllocatorDefault, nullptr, 1, nullptr), nullptr);
  EXPECT_EQ(CFArrayCreate(kCFAllocatorDefault, values, LONG_MAX, nullptr), nullptr);
  EXPECT_EQ(CFArrayGetCount(nullptr), 0);
  EXPECT_EQ(CFArrayGetValueAtIndex(nullptr, 0), nullptr);
}

}  // namespace
