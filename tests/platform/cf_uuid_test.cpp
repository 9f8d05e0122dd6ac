// Universally unique ids: their bytes, their text, and how they compare.
#include <gtest/gtest.h>
#include <platform/CoreFoundation.h>

#include <cstring>
#include <string>

namespace {

// Gives sixteen bytes rising by 0x11 and wrapping at 256: from 0x0a come 0a, 1b, 2c and so on, and
// the last is 0x0a + 0xff = 0x109, cut to 09. No two are alike, so a swapped or misplaced byte
// shows in the text.
CFUUIDBytes bytes_of(UInt8 first) {
  CFUUIDBytes b{};
  auto *raw = reinterpret_cast<UInt8 *>(&b);
  for (int i = 0; i < 16; ++i) raw[i] = static_cast<UInt8>(first + 0x11 * i);
  return b;
}

// A UUID's text has 36 characters, so 64 bytes are ample; a failed conversion gives an empty
// string.
std::string text_of(CFStringRef s) {
  char buf[64];
  return CFStringGetCString(s, buf, sizeof buf, kCFStringEncodingUTF8) ? buf : "";
}

TEST(CFUUID, BytesTextEqualityAndHash) {
  CFUUIDRef a = CFUUIDCreateFromUUIDBytes(nullptr, bytes_of(0x0a));
  CFUUIDRef same = CFUUIDCreateFromUUIDBytes(nullptr, bytes_of(0x0a));
  // Starts one higher, so it differs from a in every byte.
  CFUUIDRef other = CFUUIDCreateFromUUIDBytes(nullptr, bytes_of(0x0b));
  ASSERT_TRUE(a && same && other);
  EXPECT_EQ(CFGetTypeID(a), CFUUIDGetTypeID());
  const CFUUIDBytes back = CFUUIDGetUUIDBytes(a);
  const CFUUIDBytes want = bytes_of(0x0a);
  EXPECT_EQ(std::memcmp(&back, &want, sizeof back), 0);
  CFStringRef text = CFUUIDCreateString(nullptr, a);
  EXPECT_EQ(text_of(text), "0A1B2C3D-4E5F-7081-92A3-B4C5D6E7F809");
  CFStringRef description = CFCopyDescription(a);
  EXPECT_EQ(text_of(description), text_of(text));
  EXPECT_TRUE(CFEqual(a, same));
  EXPECT_FALSE(CFEqual(a, other));
  EXPECT_EQ(CFHash(a), CFHash(same));
  for (CFTypeRef cf :
       {CFTypeRef(a), CFTypeRef(same), CFTypeRef(other), CFTypeRef(text), CFTypeRef(description)})
    CFRelease(cf);
}

TEST(CFUUID, NullIsNoUuid) {
  EXPECT_EQ(CFUUIDCreateString(nullptr, nullptr), nullptr);
  // The struct is returned by value and cannot be null, so a missing UUID reads as all zero bytes.
  const CFUUIDBytes zero = CFUUIDGetUUIDBytes(nullptr);
  const CFUUIDBytes none{};
  EXPECT_EQ(std::memcmp(&zero, &none, sizeof zero), 0);
}

}  // namespace
