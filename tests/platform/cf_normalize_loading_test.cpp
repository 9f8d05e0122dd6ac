// ICU is loaded on the first string that needs it, not with the library:
// seen from a fresh process linked to the shared library alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

// What `command` prints, and its exit status.
std::pair<std::string, int> run(const std::string &command) {
  std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return {"", -1};
  std::string output;
  char chunk[256];
  while (size_t n = fread(chunk, 1, sizeof chunk, pipe.get())) output.append(chunk, n);
  return {output, pclose(pipe.release())};
}

TEST(CFStringNormalize, LoadsIcuOnlyForTheFirstStringThatNeedsIt) {
  const auto [output, status] = run("'" NORMALIZE_PROBE "'");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(output,
            "at start: not mapped\n"
            "after ASCII: not mapped\n"
            "after decomposed: mapped\n"
            "result: /tmp/caf\xC3\xA9/\n");
}

// Without ICU the first string that needs it says so on standard error, and
// the text stays as it was: seen in a mount namespace where ICU's common
// library is an empty file.
TEST(CFStringNormalize, WithoutIcuTheFirstStringThatNeedsItSaysSo) {
  if (run("unshare --mount true 2>/dev/null").second != 0)
    GTEST_SKIP() << "no mount namespace to hide ICU in";
  const auto [output, status] =
      run("unshare --mount --propagation private sh -c "
          "'mount --bind /dev/null \"$(readlink -f \"$0\")\" && exec \"$1\"' "
          "'" ICU_COMMON_LIBRARY "' '" NORMALIZE_PROBE "' 2>&1");
  EXPECT_EQ(status, 0);
  EXPECT_NE(output.find("dsplatform: Unicode normalization needs libicuuc.so."), std::string::npos)
      << output;
  EXPECT_NE(output.find("which cannot be used"), std::string::npos) << output;
  EXPECT_NE(output.find("after decomposed: not mapped\nresult: /tmp/cafe\xCC\x81/\n"),
            std::string::npos)
      << output;
}

}  // namespace
