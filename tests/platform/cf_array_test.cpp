/*
 * Checks the array calls of the CoreFoundation layer by the two things a caller can observe: which
 * pointer sits at which index, and how many references the stored strings carry. Strings from make
 * start with one reference owned by the test, so a higher retain count is the array's doing and
 * must fall back once the array is emptied or freed. Where only order or bounds matter, the
 * elements are addresses of a local int and the callbacks are null, since nothing then looks
 * inside them.
 */
#include <gtest/gtest.h>
#include <platform/CoreFoundation.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <string>
#include <vector>

namespace {

CFStringRef make(const char *text) {
  return CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8);
}

// Passed where an array should hold a reference on its elements; nullptr in its place gives an
// array that just stores the pointers.
const CFArrayCallBacks *retaining() { return &kCFTypeArrayCallBacks; }

TEST(CFArray, NullCallbacksHoldPlainReferences) {
  CFStringRef a = make("/a/");
  CFStringRef b = make("/b/");
  const void *values[] = {a, b};
  CFArrayRef array = CFArrayCreate(kCFAllocatorDefault, values, 2, nullptr);
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(CFArrayGetCount(array), 2);
  EXPECT_EQ(CFArrayGetValueAtIndex(array, 0), a);
  EXPECT_EQ(CFArrayGetValueAtIndex(array, 1), b);
  // Still the one reference from make: the array took none, so releasing it below must not lower
  // the count either.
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
  // One reference from make plus one taken by the array.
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
  // -1 and 3 sit one step outside the valid range 0 to 2; the LONG limits would wrap if the index
  // were scaled to a byte offset before being checked.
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

  // With counts -1 and LONG_MAX the pointer is valid, so the count alone must cause the refusal;
  // LONG_MAX pointers would overflow a size in bytes. A null pointer passes with count 0 above but
  // not with 1.
  const void *values[] = {nullptr};
  EXPECT_EQ(CFArrayCreate(kCFAllocatorDefault, values, -1, nullptr), nullptr);
  EXPECT_EQ(CFArrayCreate(kCFAllocatorDefault, nullptr, 1, nullptr), nullptr);
  EXPECT_EQ(CFArrayCreate(kCFAllocatorDefault, values, LONG_MAX, nullptr), nullptr);
  EXPECT_EQ(CFArrayGetCount(nullptr), 0);
  EXPECT_EQ(CFArrayGetValueAtIndex(nullptr, 0), nullptr);
}

// Mutable arrays: each operation on a table of starting contents, checked
// against a plain vector doing the same, with retains counted.
TEST(CFArray, MutableOperationsKeepOrderAndReferences) {
  CFStringRef s[4];
  for (int i = 0; i < 4; ++i) s[i] = make(std::to_string(i).c_str());
  CFMutableArrayRef array = CFArrayCreateMutable(kCFAllocatorDefault, 0, retaining());
  ASSERT_NE(array, nullptr);
  std::vector<const void *> model;
  // A step changes the array and the model together. Refused steps, and setting an element to
  // itself, leave the model alone, so the same check then proves that nothing moved.
  struct Step {
    const char *what;
    std::function<void()> apply;
  } steps[] = {
      {"append", [&] { CFArrayAppendValue(array, s[0]), model.push_back(s[0]); }},
      {"append more", [&] { CFArrayAppendValue(array, s[1]), model.push_back(s[1]); }},
      {"set at count appends",
       [&] { CFArraySetValueAtIndex(array, 2, s[2]), model.push_back(s[2]); }},
      {"set replaces", [&] { CFArraySetValueAtIndex(array, 0, s[3]), model[0] = s[3]; }},
      {"set itself", [&] { CFArraySetValueAtIndex(array, 1, s[1]); }},
      {"set past count is refused", [&] { CFArraySetValueAtIndex(array, 9, s[0]); }},
      {"set before 0 is refused", [&] { CFArraySetValueAtIndex(array, -1, s[0]); }},
      {"insert at front",
       [&] { CFArrayInsertValueAtIndex(array, 0, s[2]), model.insert(model.begin(), s[2]); }},
      {"remove in the middle",
       [&] { CFArrayRemoveValueAtIndex(array, 1), model.erase(model.begin() + 1); }},
      {"remove out of range is refused", [&] { CFArrayRemoveValueAtIndex(array, 3); }},
  };
  // By the numbers in the strings, the model goes 0, 01, 012, then 312 after the replacement, 2312
  // after the insertion and 212 after the removal. Index 3 is then one past the end, which is why
  // the last step must be refused.
  for (const Step &step : steps) {
    SCOPED_TRACE(step.what);
    step.apply();
    ASSERT_EQ(CFArrayGetCount(array), static_cast<CFIndex>(model.size()));
    for (size_t i = 0; i < model.size(); ++i)
      EXPECT_EQ(CFArrayGetValueAtIndex(array, static_cast<CFIndex>(i)), model[i]);
    // A string is retained once per slot it fills: after the last step s[2] is held twice, so its
    // count is 3, while s[0] is back at 1.
    for (CFStringRef string : s) {
      const auto held = std::count(model.begin(), model.end(), string);
      EXPECT_EQ(CFGetRetainCount(string), 1 + held);
    }
  }
  // Grows well past its first storage.
  for (int i = 0; i < 1000; ++i) CFArrayAppendValue(array, s[0]);
  EXPECT_EQ(CFGetRetainCount(s[0]), 1 + 1000 + std::count(model.begin(), model.end(), s[0]));
  CFArrayRemoveAllValues(array);
  EXPECT_EQ(CFArrayGetCount(array), 0);
  for (CFStringRef string : s) EXPECT_EQ(CFGetRetainCount(string), 1);
  // The array needs an element again, or its release would have no reference to give back.
  CFArrayAppendValue(array, s[1]);
  CFRelease(array);  // releases what it still holds
  for (CFStringRef string : s) {
    EXPECT_EQ(CFGetRetainCount(string), 1);
    CFRelease(string);
  }
}

TEST(CFArray, CapacityLimitsAMutableArrayAndImmutableOnesRefuseChanges) {
  int x = 0;
  CFMutableArrayRef limited = CFArrayCreateMutable(kCFAllocatorDefault, 2, nullptr);
  // The third to fifth appends find the array full and are dropped, so the count stays 2.
  for (int i = 0; i < 5; ++i) CFArrayAppendValue(limited, &x);
  EXPECT_EQ(CFArrayGetCount(limited), 2);
  CFRelease(limited);
  EXPECT_EQ(CFArrayCreateMutable(kCFAllocatorDefault, -1, nullptr), nullptr);

  const void *values[] = {&x};
  CFArrayRef fixed = CFArrayCreate(kCFAllocatorDefault, values, 1, nullptr);
  // The casts get a fixed array past the type system; the calls must notice at run time and leave
  // its one element in place.
  CFArrayAppendValue(const_cast<CFMutableArrayRef>(fixed), &x);
  CFArraySetValueAtIndex(const_cast<CFMutableArrayRef>(fixed), 0, nullptr);
  CFArrayRemoveAllValues(const_cast<CFMutableArrayRef>(fixed));
  EXPECT_EQ(CFArrayGetCount(fixed), 1);
  EXPECT_EQ(CFArrayGetValueAtIndex(fixed, 0), &x);
  CFRelease(fixed);
  // There is no result to compare: getting past these calls is the check.
  CFArrayAppendValue(nullptr, &x);
  CFArrayRemoveValueAtIndex(nullptr, 0);
}

}  // namespace
