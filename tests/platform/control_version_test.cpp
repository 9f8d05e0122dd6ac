/*
 * Checks the system version that the library reports: its default, an override, a version made
 * unreadable, and reads made while another thread writes. The version is shared by the whole
 * process, so the fixture resets it after each test and the default can be checked in any order of
 * tests.
 */
#include <gtest/gtest.h>
#include <platform/CoreFoundation.h>
#include <platform/control.h>

#include <atomic>
#include <thread>

namespace {

class SystemVersion : public testing::Test {
 protected:
  void TearDown() override { platform_reset_system_version(); }
};

void expect_version(CFIndex major, CFIndex minor, CFIndex patch) {
  // Starts from values no test expects, so a field left unwritten shows up as a mismatch.
  CFOperatingSystemVersion version{-1, -1, -1};
  ASSERT_TRUE(CFOperatingSystemVersionGet(&version));
  EXPECT_EQ(version.majorVersion, major);
  EXPECT_EQ(version.minorVersion, minor);
  EXPECT_EQ(version.patchVersion, patch);
}

TEST_F(SystemVersion, DefaultIsTheCompatibilityVersion) { expect_version(10, 13, 0); }

TEST_F(SystemVersion, OverrideAndReset) {
  platform_set_system_version(10, 12, 6);
  expect_version(10, 12, 6);
  platform_set_system_version(14, 2, 1);
  expect_version(14, 2, 1);
  platform_reset_system_version();
  expect_version(10, 13, 0);
}

TEST_F(SystemVersion, NegativeMajorMakesItUnreadable) {
  platform_set_system_version(-1, 13, 0);
  CFOperatingSystemVersion version{7, 7, 7};
  EXPECT_FALSE(CFOperatingSystemVersionGet(&version));
  EXPECT_FALSE(CFOperatingSystemVersionGet(nullptr));
  platform_reset_system_version();
  // The same variable is read again after the reset, which shows that the failure belonged to the
  // override and does not last.
  EXPECT_TRUE(CFOperatingSystemVersionGet(&version));
}

// A reader racing a writer sees one of the versions written, never a mix.
TEST_F(SystemVersion, ReadersNeverSeeHalfAnUpdate) {
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) {
      platform_set_system_version(10, 12, 6);
      platform_set_system_version(11, 0, 1);
    }
    done = true;
  });
  int mixed = 0;
  while (!done) {
    CFOperatingSystemVersion v{};
    if (!CFOperatingSystemVersionGet(&v)) continue;
    const bool a = v.majorVersion == 10 && v.minorVersion == 12 && v.patchVersion == 6;
    const bool b = v.majorVersion == 11 && v.minorVersion == 0 && v.patchVersion == 1;
    // The reader may get in before the writer's first call, so the default counts as whole too. A
    // mix would be 10.0.1 or 11.12.6, with parts of both updates.
    const bool initial = v.majorVersion == 10 && v.minorVersion == 13 && v.patchVersion == 0;
    if (!a && !b && !initial) ++mixed;
  }
  // The writer uses locals of this test by reference, so it must end before they do.
  writer.join();
  EXPECT_EQ(mixed, 0);
}

}  // namespace
