// Dictionaries, numbers, the string and URL calls for file-system paths,
// type ids and descriptions.
#include <gtest/gtest.h>
#include <platform/CoreFoundation.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>

namespace {

CFStringRef make(const char *text) {
  return CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8);
}

// Copies the string's own bytes, so the result outlives the string. The null check matters because
// a std::string cannot be built from a null pointer; a null string gives "(null)".
std::string text_of(CFStringRef s) {
  const char *bytes = CFStringGetCStringPtr(s, kCFStringEncodingUTF8);
  return bytes ? bytes : "(null)";
}

constexpr float kTwoAndAHalf = 2.5f;

// CFNumberGetValue answers true when the stored value arrives exactly and false when it does not
// fit or loses a part, so each conversion here is judged by that answer as well as by what it
// writes.
TEST(CFNumber, KeepsValuesAndSaysWhenAConversionLosesSomething) {
  const int64_t big = INT64_MAX;
  CFNumberRef n = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &big);
  ASSERT_NE(n, nullptr);
  int64_t back64 = 0;
  EXPECT_TRUE(CFNumberGetValue(n, kCFNumberSInt64Type, &back64));
  EXPECT_EQ(back64, big);
  int32_t back32 = 0;
  // The value needs 63 bits besides its sign, so 32 cannot hold it.
  EXPECT_FALSE(CFNumberGetValue(n, kCFNumberSInt32Type, &back32));
  double real = 0;
  EXPECT_FALSE(CFNumberGetValue(n, kCFNumberFloat64Type, &real));  // 2^63 - 1 has no double
  EXPECT_EQ(CFNumberGetType(n), kCFNumberSInt64Type);
  CFRelease(n);

  const int small = -7;
  n = CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &small);
  // The number reports a fixed-width type, not the C type name it was created with.
  EXPECT_EQ(CFNumberGetType(n), kCFNumberSInt32Type);
  int8_t byte = 0;
  // Narrowing is judged by the value and not by the type: -7 fits in 8 bits.
  EXPECT_TRUE(CFNumberGetValue(n, kCFNumberSInt8Type, &byte));
  EXPECT_EQ(byte, -7);
  EXPECT_TRUE(CFNumberGetValue(n, kCFNumberDoubleType, &real));
  EXPECT_EQ(real, -7.0);
  CFRelease(n);

  const double half = 2.5;
  n = CFNumberCreate(kCFAllocatorDefault, kCFNumberDoubleType, &half);
  long whole = 0;
  // The false reports the lost fraction, yet the truncated 2 is still stored for a caller that
  // accepts the loss.
  EXPECT_FALSE(CFNumberGetValue(n, kCFNumberLongType, &whole));
  EXPECT_EQ(whole, 2);
  const double nan = std::nan("");
  CFNumberRef not_a_number = CFNumberCreate(kCFAllocatorDefault, kCFNumberFloat64Type, &nan);
  // No integer stands for NaN, so this conversion has to report a loss too.
  EXPECT_FALSE(CFNumberGetValue(not_a_number, kCFNumberSInt64Type, &back64));
  CFRelease(not_a_number);
  // 2.5 is exact in both float and double, so the two numbers are equal and must hash alike
  // despite their different types. A value such as 0.1 rounds differently in the two and would not
  // do here.
  CFNumberRef same = CFNumberCreate(kCFAllocatorDefault, kCFNumberFloat32Type, &kTwoAndAHalf);
  EXPECT_TRUE(CFEqual(n, same));
  EXPECT_EQ(CFHash(n), CFHash(same));
  CFRelease(same);
  CFRelease(n);

  EXPECT_EQ(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt8Type, nullptr), nullptr);
  // half is a valid value, so the unknown type alone causes the refusal.
  EXPECT_EQ(CFNumberCreate(kCFAllocatorDefault, static_cast<CFNumberType>(99), &half), nullptr);
  EXPECT_FALSE(CFNumberGetValue(nullptr, kCFNumberSInt64Type, &back64));
}

TEST(CFDictionary, FindsValuesByEqualKeysAndHoldsWhatItWasGiven) {
  CFStringRef path_key = make("path");
  CFStringRef id_key = make("fileID");
  CFStringRef path = make("/tmp/x");
  const int64_t inode = 1234;
  CFNumberRef id = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &inode);
  // Three pairs but two distinct keys: id first goes in under path_key and is then replaced by
  // path, which leaves path_key with path and id_key with id.
  const void *keys[] = {path_key, id_key, path_key};
  const void *values[] = {id, id, path};  // the repeated key keeps its last value
  CFDictionaryRef d =
      CFDictionaryCreate(kCFAllocatorDefault, keys, values, 3, &kCFTypeDictionaryKeyCallBacks,
                         &kCFTypeDictionaryValueCallBacks);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(CFDictionaryGetCount(d), 2);
  CFStringRef lookup = CFSTR("path");  // another object, the same text
  EXPECT_EQ(CFDictionaryGetValue(d, lookup), path);
  // Receives a borrowed pointer: the lookup adds no reference, as the counts below show, so it is
  // not released.
  const void *found = nullptr;
  EXPECT_TRUE(CFDictionaryGetValueIfPresent(d, CFSTR("fileID"), &found));
  EXPECT_EQ(found, id);
  EXPECT_FALSE(CFDictionaryContainsKey(d, CFSTR("other")));
  EXPECT_EQ(CFDictionaryGetValue(d, CFSTR("other")), nullptr);
  // One reference from creation and one from the dictionary. id was given twice, so its count
  // would be 3 if the replaced entry had kept its reference.
  EXPECT_EQ(CFGetRetainCount(path), 2);
  EXPECT_EQ(CFGetRetainCount(id), 2);  // the replaced value was let go
  // Gives up the test's own references while the dictionary still has its own, so the objects must
  // live until the dictionary goes.
  for (CFTypeRef o : {(CFTypeRef)path_key, (CFTypeRef)id_key, (CFTypeRef)path, (CFTypeRef)id})
    CFRelease(o);
  CFRelease(d);  // frees them all (the sanitizer build would see a leak)

  // A null key array cannot go with a count of 1, and a negative count is refused although both
  // arrays are valid.
  EXPECT_EQ(CFDictionaryCreate(kCFAllocatorDefault, nullptr, values, 1, nullptr, nullptr), nullptr);
  EXPECT_EQ(CFDictionaryCreate(kCFAllocatorDefault, keys, values, -1, nullptr, nullptr), nullptr);
  EXPECT_EQ(CFDictionaryGetValue(nullptr, lookup), nullptr);
  EXPECT_EQ(CFDictionaryGetCount(nullptr), 0);
}

TEST(CFString, ConstantStringsAreOneObjectPerText) {
  CFStringRef a = CFSTR("/some/path");
  // Compares addresses, not text: asking again for the same text must return the same object.
  EXPECT_EQ(a, CFSTR("/some/path"));
  EXPECT_NE(a, CFSTR("/other"));
  EXPECT_EQ(text_of(a), "/some/path");
  // A constant reports the largest count instead of a real one, and the release that follows
  // leaves its text readable.
  EXPECT_EQ(CFGetRetainCount(a), LONG_MAX);
  CFRelease(a);  // immortal
  EXPECT_EQ(text_of(CFSTR("/some/path")), "/some/path");
  // Two two-byte letters around a t: five bytes, but three UTF-16 units.
  EXPECT_EQ(CFStringGetLength(CFSTR("\xc3\xa9t\xc3\xa9")), 3);
  // The byte ff occurs nowhere in UTF-8, so there is no constant to make.
  EXPECT_EQ(__CFStringMakeConstantString("\xff"), nullptr);
}

TEST(CFString, FileSystemRepresentationsRoundTripAndRefuseWhatIsNotUtf8) {
  CFStringRef s = CFStringCreateWithFileSystemRepresentation(kCFAllocatorDefault, "/tmp/\xc3\xa9");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(CFStringGetLength(s), 6);
  // The worst case is three bytes per UTF-16 unit, hence 6 * 3 = 18, and the file-system variant
  // adds one for the terminator. These are upper bounds: this text itself takes 7 bytes.
  EXPECT_EQ(CFStringGetMaximumSizeForEncoding(6, kCFStringEncodingUTF8), 18);
  EXPECT_EQ(CFStringGetMaximumSizeOfFileSystemRepresentation(s), 19);
  char buffer[32];
  EXPECT_TRUE(CFStringGetFileSystemRepresentation(s, buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "/tmp/\xc3\xa9");
  EXPECT_FALSE(CFStringGetFileSystemRepresentation(s, buffer, 7));  // 7 bytes and a NUL do not fit
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(CFStringGetCStringPtr(s, 0x0600 /* ASCII */), nullptr);
  CFRelease(s);
  EXPECT_EQ(CFStringCreateWithFileSystemRepresentation(kCFAllocatorDefault, "/tmp/\xff"), nullptr);
  EXPECT_EQ(CFStringCreateWithFileSystemRepresentation(kCFAllocatorDefault, nullptr), nullptr);
  EXPECT_EQ(CFStringGetMaximumSizeForEncoding(-1, kCFStringEncodingUTF8), kCFNotFound);
  // Three times LONG_MAX does not fit in a CFIndex, so the answer must be kCFNotFound and not a
  // wrapped size.
  EXPECT_EQ(CFStringGetMaximumSizeForEncoding(LONG_MAX, kCFStringEncodingUTF8), kCFNotFound);
  EXPECT_EQ(CFStringGetMaximumSizeOfFileSystemRepresentation(nullptr), kCFNotFound);
  EXPECT_EQ(CFStringGetCStringPtr(nullptr, kCFStringEncodingUTF8), nullptr);
}

TEST(CFURL, FromFileSystemRepresentation) {
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The root directory already ends in a slash; the empty prefix makes the expected path /rel/x
  // instead of //rel/x.
  const std::string here = std::string(cwd) == "/" ? "" : cwd;
  struct Case {
    std::string given;
    std::string path;  // null URL when empty
  } cases[] = {
      {"/tmp/a", "/tmp/a"},
      {"/tmp/a///", "/tmp/a"},
      {"/", "/"},
      {"rel/x", here + "/rel/x"},
      {"/tmp/\xff\xfe", "/tmp/\xff\xfe"},  // any bytes a Linux name may hold
      {std::string("/tmp/a\0b", 8), ""},
      {"", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.given);
    // The size is passed separately, so the NUL inside the sixth case reaches the call as one of
    // eight bytes and is refused. Measured with strlen, the text would end after /tmp/a and pass
    // as a valid path.
    CFURLRef url = CFURLCreateFromFileSystemRepresentation(
        kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(c.given.data()),
        static_cast<CFIndex>(c.given.size()), false);
    if (c.path.empty()) {
      EXPECT_EQ(url, nullptr);
      continue;
    }
    ASSERT_NE(url, nullptr);
    UInt8 out[PATH_MAX + 8];
    EXPECT_TRUE(CFURLGetFileSystemRepresentation(url, true, out, sizeof out));
    EXPECT_EQ(reinterpret_cast<char *>(out), c.path);
    CFStringRef description = CFCopyDescription(url);
    EXPECT_NE(description, nullptr);  // valid UTF-8 even for other bytes
    CFRelease(description);
    CFRelease(url);
  }
  EXPECT_EQ(CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault, nullptr, 3, false),
            nullptr);
}

// The length leaves out the terminator, since a NUL among the given bytes makes creation fail. The
// caller releases the result.
CFURLRef url_of(const char *path) {
  return CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault,
                                                 reinterpret_cast<const UInt8 *>(path),
                                                 static_cast<CFIndex>(std::strlen(path)), false);
}

// Any two distinct objects that compare equal hash alike, so that they can be
// keys of a client's hash table; unequal ones of the same type compare unequal.
TEST(CFType, EqualObjectsHashAlike) {
  const int one = 1;
  // The int 1 and the double 1.0 are stored differently but have the same value, so a hash over
  // their raw bytes would tell them apart.
  const double one_point_oh = 1.0, two = 2.0;
  const CFUUIDBytes bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  CFUUIDBytes other_bytes = bytes;
  // Differs from bytes in the last byte alone, so a comparison that stops early would miss it.
  other_bytes.byte15 = 0;
  // same equals a but is made separately, in another form where there is one: /tmp/a/ loses its
  // trailing slash on creation and so matches /tmp/a. different has the same type and another
  // value.
  struct Case {
    const char *what;
    CFTypeRef a, same, different;
  } cases[] = {
      {"string", make("/a"), make("/a"), make("/b")},
      {"number", CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &one),
       CFNumberCreate(kCFAllocatorDefault, kCFNumberDoubleType, &one_point_oh),
       CFNumberCreate(kCFAllocatorDefault, kCFNumberDoubleType, &two)},
      {"url", url_of("/tmp/a"), url_of("/tmp/a/"), url_of("/tmp/b")},
      {"uuid", CFUUIDCreateFromUUIDBytes(kCFAllocatorDefault, bytes),
       CFUUIDCreateFromUUIDBytes(kCFAllocatorDefault, bytes),
       CFUUIDCreateFromUUIDBytes(kCFAllocatorDefault, other_bytes)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.a && c.same && c.different);
    // If both were one object, equality and hash would agree trivially and the case would prove
    // nothing.
    ASSERT_NE(c.a, c.same);
    EXPECT_TRUE(CFEqual(c.a, c.same));
    EXPECT_EQ(CFHash(c.a), CFHash(c.same));
    EXPECT_FALSE(CFEqual(c.a, c.different));
    CFRelease(c.a);
    CFRelease(c.same);
    CFRelease(c.different);
  }
}

TEST(CFType, TypeIdsTellObjectsApartAndDescriptionsNameThem) {
  CFStringRef s = make("/a/");
  const void *values[] = {s};
  CFArrayRef a = CFArrayCreate(kCFAllocatorDefault, values, 1, &kCFTypeArrayCallBacks);
  const int one = 1;
  CFNumberRef n = CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &one);
  const void *keys[] = {s};
  // The address of n serves as a values array of one element. The string s is at once the key here
  // and the element of a.
  CFDictionaryRef d =
      CFDictionaryCreate(kCFAllocatorDefault, keys, (const void **)&n, 1,
                         &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  // description is a piece to look for, not the whole text, so the run loop can be matched by how
  // its description starts. Containers describe their elements as well: the array shows /a/, the
  // dictionary /a/ : 1.
  struct Case {
    CFTypeRef object;
    CFTypeID type;
    const char *description;
  } cases[] = {
      {s, CFStringGetTypeID(), "/a/"},
      {a, CFArrayGetTypeID(), "{count = 1, values = (\n\t0 : /a/\n)}"},
      {n, CFNumberGetTypeID(), "1"},
      {d, CFDictionaryGetTypeID(), "{count = 1, entries =>\n\t/a/ : 1\n}"},
      {CFRunLoopGetCurrent(), CFRunLoopGetTypeID(), "<CFRunLoop "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(CFGetTypeID(c.object), c.type);
    CFStringRef description = CFCopyDescription(c.object);
    ASSERT_NE(description, nullptr);
    EXPECT_NE(text_of(description).find(c.description), std::string::npos) << text_of(description);
    CFRelease(description);
    // Compares this case with the other four, so no two types in the table may share an id.
    for (const Case &other : cases)
      if (&other != &c) {
        EXPECT_NE(CFGetTypeID(other.object), c.type);
      }
  }
  EXPECT_EQ(CFGetTypeID(nullptr), 0u);
  EXPECT_EQ(CFCopyDescription(nullptr), nullptr);
  // CFShow returns nothing, so these two calls just have to get through null and a dictionary.
  CFShow(nullptr);
  CFShow(d);
  EXPECT_TRUE(CFEqual(s, CFSTR("/a/")));
  EXPECT_FALSE(CFEqual(s, n));
  // The run loop in the table came from a Get call and is not the test's to release. The other
  // objects were created here, and their releases end with s, which the dictionary and the array
  // had both retained.
  CFRelease(d);
  CFRelease(n);
  CFRelease(a);
  CFRelease(s);
}

}  // namespace
