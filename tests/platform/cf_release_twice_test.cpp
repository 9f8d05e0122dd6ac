// A second release is caught by the object's poisoned type, in optimized
// builds too and whatever the allocator does with a freed block: seen from a
// process whose free leaves every block as it was.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

TEST(CFObject, ReleasingTwiceIsCaughtWhereTheFreedBlockIsLeftAsItWas) {
  std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen("exec '" RELEASE_TWICE_PROBE "' 2>&1", "r"),
                                              pclose);
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char chunk[256];
  while (size_t n = fread(chunk, 1, sizeof chunk, pipe.get())) output.append(chunk, n);
  const int status = pclose(pipe.release());
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "status " << status;
  EXPECT_NE(output.find("CFRelease: "), std::string::npos) << output;
  EXPECT_NE(output.find("is not a platform object (or was already freed)"), std::string::npos)
      << output;
}

}  // namespace
