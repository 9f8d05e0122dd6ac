// ICU is loaded on the first string that needs it, not with the library:
// seen from a fresh process linked to the shared library alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

TEST(CFStringNormalize, LoadsIcuOnlyForTheFirstStringThatNeedsIt) {
  std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen("'" NORMALIZE_PROBE "'", "r"), pclose);
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char chunk[256];
  while (size_t n = fread(chunk, 1, sizeof chunk, pipe.get())) output.append(chunk, n);
  EXPECT_EQ(pclose(pipe.release()), 0);
  EXPECT_EQ(output,
            "at start: not mapped\n"
            "after ASCII: not mapped\n"
            "after decomposed: mapped\n"
            "result: /tmp/caf\xC3\xA9/\n");
}

}  // namespace
