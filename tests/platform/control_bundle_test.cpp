/*
 * Checks which folder the library takes for the main bundle, by default and under an override, and
 * how a bundle's URL is written out as a path. The override is state of the whole process, so each
 * test that sets it goes through a fixture that resets it afterwards. The default depends on where
 * the running executable lies, which one test program cannot vary for itself; the last tests
 * therefore copy a probe into folders of their choice, run it and compare the line it prints.
 */
#include <gtest/gtest.h>
#include <platform/CoreFoundation.h>
#include <platform/control.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string bundle_path() {
  CFBundleRef bundle = CFBundleGetMainBundle();
  // A missing bundle gives text that no absolute path can equal, so a comparison fails instead of
  // a null being passed on.
  if (!bundle) return "(none)";
  CFURLRef url = CFBundleCopyBundleURL(bundle);
  EXPECT_NE(url, nullptr);
  UInt8 buffer[4096];
  const bool ok = CFURLGetFileSystemRepresentation(url, true, buffer, sizeof buffer);
  // A Copy call hands over ownership, so the URL is released here; the path is already in the
  // local buffer.
  CFRelease(url);
  EXPECT_TRUE(ok);
  return reinterpret_cast<const char *>(buffer);
}

class MainBundle : public testing::Test {
 protected:
  void TearDown() override { platform_reset_main_bundle(); }
};

TEST_F(MainBundle, DefaultIsTheInstallPrefixAboveBin) {
  // Test programs are built into <build>/bin.
  EXPECT_EQ(bundle_path(), fs::canonical(BUILD_ROOT).string());
}

TEST_F(MainBundle, OverrideNoneAndReset) {
  const std::string before = bundle_path();
  platform_set_main_bundle_path("/opt/Host App/");
  EXPECT_EQ(bundle_path(), "/opt/Host App") << "trailing slashes are dropped";
  platform_set_main_bundle_path("/");
  EXPECT_EQ(bundle_path(), "/");
  // Null means that there is no main bundle at all, which is not the same as a reset: only the
  // reset brings back the default.
  platform_set_main_bundle_path(nullptr);
  EXPECT_EQ(CFBundleGetMainBundle(), nullptr);
  EXPECT_EQ(CFBundleCopyBundleURL(nullptr), nullptr);
  platform_reset_main_bundle();
  EXPECT_EQ(bundle_path(), before);
}

TEST_F(MainBundle, BundleHandedOutStaysValidAfterAnOverride) {
  platform_set_main_bundle_path("/opt/first");
  CFBundleRef first = CFBundleGetMainBundle();
  platform_set_main_bundle_path("/opt/second");
  // The URL is asked of the older bundle while the second override is in force, so it must come
  // from the bundle and not from the current setting.
  CFURLRef url = CFBundleCopyBundleURL(first);
  UInt8 buffer[64];
  ASSERT_TRUE(CFURLGetFileSystemRepresentation(url, false, buffer, sizeof buffer));
  EXPECT_STREQ(reinterpret_cast<const char *>(buffer), "/opt/first");
  CFRelease(url);
}

TEST_F(MainBundle, UrlRepresentationAtTheExactBoundary) {
  platform_set_main_bundle_path("/opt/app");  // 8 bytes
  CFURLRef url = CFBundleCopyBundleURL(CFBundleGetMainBundle());
  ASSERT_NE(url, nullptr);
  std::array<UInt8, 16> buffer;
  buffer.fill('x');
  // Eight bytes hold the text but not its terminator. The refused call leaves an empty string and
  // touches nothing after it.
  EXPECT_FALSE(CFURLGetFileSystemRepresentation(url, false, buffer.data(), 8));
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(buffer[1], 'x');
  EXPECT_TRUE(CFURLGetFileSystemRepresentation(url, false, buffer.data(), 9));
  EXPECT_STREQ(reinterpret_cast<const char *>(buffer.data()), "/opt/app");
  // Nine bytes are enough: indexes 0 to 8 are written and index 9 keeps its filler.
  EXPECT_EQ(buffer[9], 'x');
  EXPECT_FALSE(CFURLGetFileSystemRepresentation(url, false, buffer.data(), 0));
  EXPECT_FALSE(CFURLGetFileSystemRepresentation(url, false, nullptr, 9));
  EXPECT_FALSE(CFURLGetFileSystemRepresentation(nullptr, false, buffer.data(), 9));
  CFRelease(url);
}

// The rule seen from executables placed in different folders.
class BundleRule : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/platform_bundle_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Copies the probe to `relative` under the temporary folder and runs it.
  std::string probe_from(const std::string &relative) {
    const fs::path target = root_ / relative;
    fs::create_directories(target.parent_path());
    fs::copy_file(BUNDLE_PROBE, target);
    // The quotes keep a path such as "Host App/host" one word for the shell. The deleter runs
    // pclose on every return, which also waits for the probe to end.
    std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(("'" + target.string() + "'").c_str(), "r"),
                                                pclose);
    if (!pipe) return "(popen failed)";
    char line[4096] = "";
    if (!fgets(line, sizeof line, pipe.get())) return "(no output)";
    std::string out(line);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  fs::path root_;
};

TEST_F(BundleRule, FolderNamedBinMeansItsParent) {
  EXPECT_EQ(probe_from("prefix/bin/host"), (root_ / "prefix").string());
}

TEST_F(BundleRule, OtherFolderIsTheBundleItself) {
  EXPECT_EQ(probe_from("Host App/host"), (root_ / "Host App").string());
  // "binaries" only begins with "bin", and in "bin/sub" the name belongs to a folder further up:
  // just the folder holding the executable counts, by its whole name.
  EXPECT_EQ(probe_from("binaries/host"), (root_ / "binaries").string());
  EXPECT_EQ(probe_from("bin/sub/host"), (root_ / "bin/sub").string());
}

}  // namespace
