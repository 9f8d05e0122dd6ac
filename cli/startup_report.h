// Start-up feedback on standard error: progress while watching a large tree
// takes a while (only on a terminal), then one line once every folder is
// watched.
#pragma once

#include <cstddef>

namespace dirsentry_cli {

class StartupReport {
 public:
  StartupReport(bool quiet, double started_at);

  void waiting_for_platform(long folders_watched);
  // `watched` of `folders` are watched: "watching N folders", or "watching
  // W of N folders" when some could not be.
  void watching(size_t watched, size_t folders);
  // "watching N trees": where the platform watches whole trees without
  // counting their folders.
  void watching_trees(size_t trees);

 private:
  // Clears the line for new progress when it is time to draw some.
  bool progress_due();

  bool quiet_;
  bool terminal_;
  double started_at_;
  double last_shown_ = 0.0;
  bool progress_shown_ = false;
};

}  // namespace dirsentry_cli
