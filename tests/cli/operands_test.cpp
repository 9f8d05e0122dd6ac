// A thousand folder operands: one stream each, all on the process's one
// inotify instance, where an instance each would pass the per-user limit.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "file_changes.h"
#include "kernel_watches.h"
#include "program_run.h"
#include "temp_dir.h"
#include "watch_support.h"

namespace {

// A user of no one else on the machine: the kernel counts instances per user.
constexpr uid_t kOperandsUser = 61015;

// The inotify instances among the descriptors of process `pid`.
int inotify_instances(pid_t pid) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  int found = 0;
  DIR *d = opendir(fds.c_str());
  if (!d) return -1;
  while (dirent *e = readdir(d)) {
    char target[64];
    const ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target);
    if (n > 0 && std::string(target, n) == "anon_inode:inotify") ++found;
  }
  closedir(d);
  return found;
}

}  // namespace

TEST(Operands, AThousandFoldersShareOneInotifyInstance) {
  constexpr int kFolders = 1000;
  TempDir tmp;
  chmod(tmp.path().c_str(), 0755);
  std::vector<std::string> operands;
  for (int i = 0; i < kFolders; ++i) {
    operands.push_back(tmp / ("d" + std::to_string(i)));
    make_folder(operands.back());
  }
  RunSettings settings;
  // Unprivileged, the default backend is inotify.
  if (geteuid() == 0)
    settings.as_user = kOperandsUser;
  else
    settings.env.emplace_back("DIRSENTRY_BACKEND", "inotify");
  ProgramRun run(operands, settings);
  ASSERT_TRUE(run.wait_until_watching(60)) << run.err();
  EXPECT_EQ(inotify_instances(run.pid()), 1);
  EXPECT_GE(kernel_watches(run.pid()).inotify_watches, kFolders);
  // Each record reaches its own folder's stream.
  for (int i : {0, kFolders - 1})
    EXPECT_EQ(1u, reports_of_one_change(run, operands[i] + "/f", operands[i] + "/\n")) << run.out();
  EXPECT_EQ(run.out().find(operands[1] + "/\n"), std::string::npos) << run.out();
}
