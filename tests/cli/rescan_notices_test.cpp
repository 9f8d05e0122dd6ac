// Rescan notices: what each says, and how many a second, in process; and the
// count of those left untold, told by the program once their second is over.
#include "rescan_notices.h"

#include <gtest/gtest.h>
#include <platform/FSEvents.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>

#include "file_changes.h"
#include "program_run.h"
#include "temp_dir.h"

using namespace dirsentry_cli;

namespace {

// Standard error, caught in a pipe while the object lives.
class CaughtStderr {
 public:
  // Text already buffered is flushed first so that it goes to the real standard error and not into
  // the pipe. The old descriptor is kept in saved_ for restore().
  CaughtStderr() {
    std::fflush(stderr);
    EXPECT_EQ(pipe(fds_), 0);
    saved_ = dup(STDERR_FILENO);
    dup2(fds_[1], STDERR_FILENO);
  }
  ~CaughtStderr() { restore(); }
  std::string text() {
    // Restoring first closes both write ends of the pipe; with one still open, the read loop below
    // would wait forever instead of meeting the end. Call text() once, since it also closes the
    // read end.
    restore();
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = read(fds_[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    close(fds_[0]);
    return out;
  }

 private:
  void restore() {
    // saved_ is -1 once restored, so the destructor does nothing after text() has run.
    if (saved_ < 0) return;
    // What is still buffered must reach the pipe before descriptor 2 points back to the real
    // standard error.
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    close(fds_[1]);
    saved_ = -1;
  }
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

size_t lines(const std::string &text) { return std::count(text.begin(), text.end(), '\n'); }

}  // namespace

TEST(RescanNotices, EachCauseInItsOwnWords) {
  struct Case {
    uint32_t flags;
    std::string says;  // empty: no notice
  } cases[] = {
      {0, ""},
      {kFSEventStreamEventFlagMount, ""},
      {kFSEventStreamEventFlagMustScanSubDirs | kFSEventStreamEventFlagKernelDropped,
       "rescan '/w/a\n/': the kernel's event queue overflowed, so changes in it and below may be "
       "missing"},
      {kFSEventStreamEventFlagMustScanSubDirs | kFSEventStreamEventFlagUserDropped,
       "rescan '/w/a\n/': its watch failed or its events were dropped"},
      {kFSEventStreamEventFlagMustScanSubDirs,
       "rescan '/w/a\n/': a change below it came without its path (a name that is not UTF-8)"},
      {kFSEventStreamEventFlagRootChanged,
       "the watched folder '/w/a\n/' was moved, removed or made again: watching goes on at that "
       "path"},
  };
  // A notice need only begin with the given words, but where they are empty it must be empty too.
  // The newline in the path comes back as it is here; it is escaped only when the notice is told.
  for (const Case &c : cases) {
    std::string notice = rescan_notice("/w/a\n/", c.flags);
    if (c.says.empty())
      EXPECT_EQ(notice, "") << c.flags;
    else
      EXPECT_EQ(notice.rfind(c.says, 0), 0u) << notice;
  }
  // A watched file's path has no folder's slash: only the file is in doubt.
  EXPECT_EQ(rescan_notice("/w/f", kFSEventStreamEventFlagMustScanSubDirs |
                                      kFSEventStreamEventFlagKernelDropped),
            "rescan '/w/f': the kernel's event queue overflowed, so changes to it may be missing");
  EXPECT_EQ(rescan_notice("/w/f", kFSEventStreamEventFlagMustScanSubDirs |
                                      kFSEventStreamEventFlagUserDropped),
            "rescan '/w/f': its watch failed or its events were dropped, so changes to it may be "
            "missing");
}

TEST(RescanNotices, AFewASecondThenHowManyMore) {
  CaughtStderr caught;
  RescanNotices notices;
  // Five notices are told in one second, so /w/0/ to /w/4/ show and the last three are only
  // counted.
  for (int i = 0; i < 8; ++i)
    notices.tell("/w/" + std::to_string(i) + "/", kFSEventStreamEventFlagMustScanSubDirs);
  // Flags that make no notice must not raise the count: it stays at 3, not 4.
  notices.tell("/w/plain/", 0);
  notices.flush();
  // Longer than the second the limit covers, so the next flush writes the count and the notice
  // after it is told at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  notices.flush();
  notices.tell("/w/later\n/", kFSEventStreamEventFlagMustScanSubDirs);
  std::string text = caught.text();
  // Five notices, one line for the count and one for the later folder make 7. The newline in that
  // folder's name would make it 8 if it were not escaped.
  EXPECT_EQ(lines(text), 7u) << text;
  EXPECT_NE(text.find("dirsentry: rescan '/w/4/'"), std::string::npos) << text;
  EXPECT_EQ(text.find("'/w/5/'"), std::string::npos) << text;
  EXPECT_NE(text.find("dirsentry: 3 more rescans not shown\n"), std::string::npos) << text;
  EXPECT_NE(text.find("dirsentry: rescan '/w/later\\n/'"), std::string::npos)
      << "one line, escaped as every message is: " << text;
}

TEST(RescanNotices, AnUntoldCountIsDueWhenItsSecondIsOver) {
  CaughtStderr caught;
  RescanNotices notices;
  // Infinity means that no count is waiting, so a caller has no reason to wake for a flush.
  EXPECT_EQ(notices.seconds_to_flush(), std::numeric_limits<double>::infinity());
  for (int i = 0; i < 5; ++i)
    notices.tell("/w/" + std::to_string(i) + "/", kFSEventStreamEventFlagMustScanSubDirs);
  EXPECT_EQ(notices.seconds_to_flush(), std::numeric_limits<double>::infinity())
      << "every notice told: nothing is due";
  // The sixth notice is the first over the limit, so from here a count of 1 is waiting.
  notices.tell("/w/5/", kFSEventStreamEventFlagMustScanSubDirs);
  const double due = notices.seconds_to_flush();
  EXPECT_GT(due, 0.0);
  EXPECT_LE(due, 1.0);
  // The extra millisecond carries the sleep past the due time. From then on the answer is exactly
  // 0, not a negative number, until flush() tells the count and sets it back to infinity.
  std::this_thread::sleep_for(std::chrono::duration<double>(due + 0.001));
  EXPECT_EQ(notices.seconds_to_flush(), 0.0);
  notices.flush();
  EXPECT_EQ(notices.seconds_to_flush(), std::numeric_limits<double>::infinity());
  EXPECT_NE(caught.text().find("dirsentry: 1 more rescan not shown\n"), std::string::npos);
}

// Folders whose names are not UTF-8 make a rescan of the root each time a
// change comes from them; after the last of them nothing changes, and the
// waiting count must still come.
TEST(RescanNotices, TheProgramTellsTheUntoldCountWithoutAnotherChange) {
  TempDir tmp;
  const std::string odd = "x\xff";
  // Eight folders, each with a badly named one inside, can give more rescans than the five told in
  // a second. They are made before the program starts, so making them is not among the changes it
  // reports.
  for (int i = 0; i < 8; ++i) {
    make_folder(tmp / ("d" + std::to_string(i)));
    make_folder(tmp / ("d" + std::to_string(i)) + "/" + odd);
  }
  ProgramRun run({"-r", tmp.path()});
  ASSERT_TRUE(run.wait_until_watching()) << run.err();
  for (int i = 0; i < 8; ++i) write_file(tmp / ("d" + std::to_string(i)) + "/" + odd + "/f");
  // Nothing is written while this waits, so the count has to come from the program's own waking.
  // The plural in the text needs at least two rescans left untold.
  EXPECT_TRUE(run.read_until(
      [&] { return run.err().find("more rescans not shown") != std::string::npos; }, 5.0))
      << run.err();
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait_exit(), 0) << run.err();
}
