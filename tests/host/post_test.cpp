/*
 * Checks how cpost formats its arguments and where the finished line goes: to the handler set with
 * host_set_post_handler, or to standard error when none is set. The handler and its context stay
 * registered between calls, so each test that sets one takes it out again before the context dies.
 */
#include <gtest/gtest.h>
#include <host/runtime.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Lines {
  std::mutex mutex;
  std::vector<std::string> lines;
};

void collect(void *ctx, const char *line) {
  // The same pointer that was registered beside this handler. The lock is needed because cpost
  // runs it on several threads at once in the last test.
  auto *lines = static_cast<Lines *>(ctx);
  std::lock_guard lock(lines->mutex);
  lines->lines.emplace_back(line);
}

// Restores the default target whatever the test does.
struct PostRedirect {
  Lines lines;
  PostRedirect() { host_set_post_handler(collect, &lines); }
  // Runs before `lines` is destroyed, so the handler is gone while its context still exists.
  ~PostRedirect() { host_set_post_handler(nullptr, nullptr); }
};

TEST(Post, FormatsOneLinePerCall) {
  PostRedirect redirect;
  cpost("dirsentry_setpath: could not get application bundle path\n");
  cpost("%s=%d %%", "answer", 42);
  cpost("%s", std::string(5000, 'L').c_str());
  cpost("%s", "");
  // Stops here on a wrong count, since the indexing below would run past the end.
  ASSERT_EQ(redirect.lines.lines.size(), 4u);
  EXPECT_EQ(redirect.lines.lines[0], "dirsentry_setpath: could not get application bundle path");
  EXPECT_EQ(redirect.lines.lines[1], "answer=42 %");
  EXPECT_EQ(redirect.lines.lines[2], std::string(5000, 'L'));
  EXPECT_EQ(redirect.lines.lines[3], "");
}

TEST(Post, GoesToStandardErrorByDefault) {
  host_set_post_handler(nullptr, nullptr);
  testing::internal::CaptureStderr();
  cpost("post-default %d", 7);
  cpost("post-default with newline\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "post-default 7\npost-default with newline\n");
}

TEST(Post, HandlerMayPostInTurn) {
  struct Echo {
    static void handle(void *ctx, const char *line) {
      auto *seen = static_cast<std::vector<std::string> *>(ctx);
      seen->emplace_back(line);
      // Only the first line posts again, or the handler would call itself without end: "first"
      // makes the size 1 and posts the echo, which makes it 2.
      if (seen->size() == 1) cpost("echo of %s", line);
    }
  };
  std::vector<std::string> seen;
  host_set_post_handler(Echo::handle, &seen);
  cpost("first");
  host_set_post_handler(nullptr, nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "echo of first"}));
}

TEST(Post, LinesFromSeveralThreadsArriveWhole) {
  PostRedirect redirect;
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) cpost("thread %d line %d %s", t, i, "tail");
    });
  }
  // Once joined, no thread still writes, so the lines are read without the mutex.
  for (std::thread &thread : threads) thread.join();
  ASSERT_EQ(redirect.lines.lines.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const std::string &line : redirect.lines.lines) {
    int t = -1, i = -1;
    char tail[8] = {};
    // The width 7 leaves the eighth byte of `tail` for the terminator.
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d %7s", &t, &i, tail), 3) << line;
    EXPECT_STREQ(tail, "tail");
  }
}

}  // namespace
