// SIGHUP, SIGINT, SIGTERM and SIGQUIT end the watch cleanly: every instance and platform
// stream freed (the program verifies that before exiting 0), no child left,
// every descriptor closed.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "file_changes.h"
#include "program_run.h"
#include "temp_dir.h"

namespace {

// Reads where each open descriptor of a process points, from its links in /proc. The list is empty
// if that folder cannot be opened. A process listing itself also sees the descriptor opendir
// holds, which cancels out when two such counts are compared.
std::vector<std::string> descriptor_targets(pid_t pid) {
  std::vector<std::string> targets;
  std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR *dir = opendir(folder.c_str());
  if (dir == nullptr) return targets;
  while (dirent *e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    char target[512];
    ssize_t n = readlink((folder + "/" + e->d_name).c_str(), target, sizeof target - 1);
    // readlink adds no terminating zero, so the length is passed along.
    if (n > 0) targets.emplace_back(target, static_cast<size_t>(n));
  }
  closedir(dir);
  return targets;
}

// Each thread has its own children file, so all tasks are read and joined. The text for a missing
// task list keeps a process that is gone from passing as one without children.
std::string children_of(pid_t pid) {
  std::string all;
  std::string folder = "/proc/" + std::to_string(pid) + "/task";
  DIR *dir = opendir(folder.c_str());
  if (dir == nullptr) return "<no task list>";
  while (dirent *e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(folder + "/" + e->d_name + "/children");
    std::string text;
    std::getline(in, text);
    all += text;
  }
  closedir(dir);
  return all;
}

}  // namespace

class StopSignal : public testing::TestWithParam<int> {};

TEST_P(StopSignal, EndsTheWatchWithEverythingFreed) {
  TempDir tmp;
  for (const char *f : {"a", "a/b", "c"}) make_folder(tmp / f);
  // Counted before the run exists and again after the inner block has destroyed it, so a pipe end
  // left open in the test process would show as a difference.
  size_t own_descriptors = descriptor_targets(getpid()).size();
  {
    ProgramRun run({"-r", "--stats", tmp.path()});
    ASSERT_TRUE(run.wait_until_watching()) << run.err();
    bool has_event_descriptor = false;
    for (const std::string &t : descriptor_targets(run.pid()))
      has_event_descriptor = has_event_descriptor || t.find("notify") != std::string::npos;
    EXPECT_TRUE(has_event_descriptor) << "a live stream holds a kernel event descriptor";
    EXPECT_EQ(children_of(run.pid()), "");
    run.signal(GetParam());
    EXPECT_EQ(run.wait_exit(5.0), 0) << run.err();
    EXPECT_NE(run.err().find("stats: subscriptions=1 platform_streams=1 "), std::string::npos)
        << run.err();
  }
  EXPECT_EQ(descriptor_targets(getpid()).size(), own_descriptors);
}

INSTANTIATE_TEST_SUITE_P(EachStopSignal, StopSignal,
                         testing::Values(SIGHUP, SIGINT, SIGTERM, SIGQUIT));
