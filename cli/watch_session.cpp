#include "watch_session.h"

#include <host/runtime.h>
#include <platform/control.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "command_runner.h"
#include "descriptor_room.h"
#include "disk_spelling.h"
#include "distinct_folders.h"
#include "failure.h"
#include "folder_streams.h"
#include "git_ignore.h"
#include "history_session.h"
#include "monotonic_clock.h"
#include "operand_check.h"
#include "output.h"
#include "path_filter.h"
#include "plugin_module.h"
#include "rescan_notices.h"
#include "startup_report.h"
#include "stop_signals.h"
#include "tree_watches.h"
#include "unwatched_report.h"

namespace dirsentry_cli {
namespace {

// How long the loop sleeps between looks at the stop flag while nothing is
// scheduled on it, so that nothing else can end its sleep.
constexpr double kIdlePoll = 0.5;
// How often readiness is polled while the platform sets up its watches: at
// first soon, as a few folders take a millisecond, then every 20 ms.
constexpr double kFirstReadyPoll = 0.001;
constexpr double kReadyPoll = 0.02;
// Descriptors a folder operand's stream may hold: on fanotify its wake-up,
// its timer and a folder of its file system; one more to spare.
constexpr std::size_t kDescriptorsPerOperand = 4;
// Those the process holds besides: the run loop's, the service's, the plug-in's.
constexpr std::size_t kDescriptorsBesides = 64;

class Session {
 public:
  Session(const Options &options, const PluginModule &plugin, double started_at)
      : options_(options),
        output_(options.format, options.record_template),
        filter_(options.excludes, options.includes),
        report_(options.quiet, started_at),
        folders_([this](const FolderChange &change) {
          deliver_change(change.watch, change.path, change.flags, change.id);
        }),
        trees_(plugin, [this](const TreeChange &change) {
          deliver_change(change.watch, change.path, change.flags, 0);
        }) {
    if (!options.command.empty())
      runner_ = std::make_unique<CommandRunner>(
          options.command_path, options.command,
          RunSettings{options.restart, options.debounce, options.clear});
  }

  int run(const std::vector<CheckedOperand> &operands) {
    std::vector<CheckedOperand> folders = distinct_folders(operands);
    if (options_.gitignore) {
      if (auto failure = check_git_ignores(folders)) {
        write_message(failure->message);
        return failure->status;
      }
    }
    if (options_.since) {
      replay_.emplace(*options_.since, folders.size());
      if (options_.history_only && replay_->over()) return kExitOk;
    }
    // Items are reported by the platform's own streams; the plug-in knows
    // folders only, from now on, and gathers changes longer than --exec's
    // wait for a quiet spell.
    const bool whole_trees = options_.recursive && !options_.files && !options_.since && !runner_;
    const StreamSettings settings{options_.recursive, options_.files, &options_.excludes,
                                  options_.since.value_or(kFSEventStreamEventIdSinceNow),
                                  runner_ != nullptr};
    for (const CheckedOperand &folder : folders) {
      // A file operand is a platform stream's root of its own.
      auto failure = whole_trees && !folder.file ? trees_.add(folder.path)
                                                 : folders_.add(folder.path, folder.file, settings);
      if (failure) {
        write_message(failure->message);
        return failure->status;
      }
      if (stop_requested()) return kExitOk;
    }
    // The plug-in keeps a stream whose start failed; it would never be ready.
    if (auto failure = unstarted_stream_failure(platform_streams())) {
      write_message(failure->message);
      return failure->status;
    }
    int status = wait_until_ready();
    if (status < 0) {
      unwatched_.tell_new(platform_streams());
      if (!options_.history_only) report_watching();
      starting_ = false;
      if (runner_ && options_.on_start) runner_->run_now();
      // Those counted whose reports are still on their way are dropped too.
      unwatched_at_start_ = UnwatchedReport::count(platform_streams());
      status = watch();
    }
    // A server is stopped with us; a build gets to finish.
    if (runner_) runner_->finish(options_.restart || stop_requested());
    if (options_.stats)
      std::fprintf(stderr, "stats: subscriptions=%zu platform_streams=%ld notifications=%ld\n",
                   operand_count(), platform_live_stream_count(), notifications_);
    return status;
  }

 private:
  // Whole-tree subscriptions with -r, else a platform stream per operand.
  size_t operand_count() const { return trees_.size() + folders_.size(); }

  std::vector<ConstFSEventStreamRef> platform_streams() const {
    std::vector<ConstFSEventStreamRef> streams = trees_.platform_streams();
    for (ConstFSEventStreamRef stream : folders_.platform_streams()) streams.push_back(stream);
    return streams;
  }

  // Without -r, each operand is one folder. With it, a backend that watches
  // folder by folder knows how many it watches and could not; the
  // whole-file-system mark watches trees without counting their folders.
  void report_watching() {
    std::vector<ConstFSEventStreamRef> streams = platform_streams();
    auto unwatched = static_cast<size_t>(UnwatchedReport::count(streams));
    if (!options_.recursive) {
      size_t folders = operand_count();
      report_.watching(folders - std::min(unwatched, folders), folders);
      return;
    }
    size_t watched = 0;
    for (ConstFSEventStreamRef stream : streams) {
      const char *backend = platform_stream_backend(stream);
      if (backend == nullptr || std::strcmp(backend, "fanotify-filesystem") == 0) {
        report_.watching_trees(operand_count());
        return;
      }
      watched += static_cast<size_t>(platform_stream_watched_folders(stream));
    }
    report_.watching(watched, watched + unwatched);
  }

  void deliver_change(std::string_view watch, std::string_view path, uint32_t flags, uint64_t id) {
    if (replay_ && replay_->take_own_event(path, flags)) return;
    // A replay's rescan has had its warning.
    const bool replayed = replay_ && !replay_->over();
    if (!replayed && !count_reached() && options_.format != OutputFormat::kJson)
      rescans_.tell(path, flags);
    // A folder that could not be watched at start-up is counted (and named
    // beside plain output) rather than reported as a change; its report may
    // come in just after the count is told. The same flags also tell of a
    // folder changed around the start, which is reported: so no more are
    // dropped than the streams counted.
    constexpr FSEventStreamEventFlags kUnwatched =
        kFSEventStreamEventFlagMustScanSubDirs | kFSEventStreamEventFlagUserDropped;
    if ((flags & kUnwatched) == kUnwatched && dropped_ < unwatched_at_start()) {
      ++dropped_;
      return;
    }
    deliver({{}, watch, path, options_.files, flags, id});
  }

  void deliver(Notification n) {
    if (count_reached() || !wanted(n)) return;
    ++notifications_;
    if (runner_) return runner_->add(n.path, n.flags);
    clock_gettime(CLOCK_REALTIME, &n.time);
    output_.add(n);
  }

  bool wanted(const Notification &n) {
    if (!filter_.filters() && !options_.gitignore && options_.recursive) return true;
    std::optional<std::string_view> relative = relative_to(n.watch, n.path);
    if (!relative) return true;
    // A replayed history holds the whole tree; without -r only the FOLDER's
    // own entries (or the FOLDER, for folder records) are reported.
    if (!options_.recursive &&
        (n.item ? relative->find('/') != std::string_view::npos : !relative->empty()))
      return false;
    // Lost events below a folder may be about included paths, whatever the
    // folder's own name.
    constexpr FSEventStreamEventFlags kSignals =
        kFSEventStreamEventFlagMustScanSubDirs | kFSEventStreamEventFlagUserDropped |
        kFSEventStreamEventFlagKernelDropped | kFSEventStreamEventFlagRootChanged;
    const GitIgnore *git = options_.gitignore ? git_ignore_for(n.watch) : nullptr;
    // Rules that cannot be read tell nothing: the session ends instead.
    if (options_.gitignore && !git) return false;
    const bool reported = filter_.reported(*relative, git, (n.flags & kSignals) != 0);
    if (git && !git->failure().empty() && git_failure_.empty())
      git_failure_ = quoted(n.watch) + ": " + git->failure();
    return reported;
  }

  // Each FOLDER's rules, read on its first change.
  const GitIgnore *git_ignore_for(std::string_view watch) {
    auto [at, fresh] = git_ignores_.try_emplace(std::string(watch));
    if (fresh) {
      std::string error;
      at->second = GitIgnore::open(at->first, error);
      if (!at->second && git_failure_.empty()) git_failure_ = quoted(at->first) + ": " + error;
    }
    return at->second.get();
  }

  // Before anything is watched, so that rules that cannot be read stop the
  // program at once.
  std::optional<Failure> check_git_ignores(const std::vector<CheckedOperand> &folders) const {
    for (const CheckedOperand &folder : folders) {
      std::string error;
      if (!GitIgnore::open(folder.path, error))
        return Failure{kExitGitignore, "--gitignore: " + quoted(folder.path) + ": " + error};
    }
    return std::nullopt;
  }

  // Folders counted unwatched at start-up: while starting, as many as so far
  // (each is counted before its report is sent).
  long unwatched_at_start() const {
    return starting_ ? UnwatchedReport::count(platform_streams()) : unwatched_at_start_;
  }

  bool count_reached() const { return options_.count > 0 && notifications_ >= options_.count; }

  // After each wakeup of the run loop: write the batch first, as its reader
  // is waiting, then tell of rescans and unwatched folders, and step --exec.
  // Returns an exit status when the session is over, else -1.
  int after_wakeup() {
    switch (output_.flush()) {
      case Output::FlushResult::kWritten:
        break;
      case Output::FlushResult::kReaderGone:
        return kExitOk;
      case Output::FlushResult::kFailed:
        write_message(std::string("cannot write the output: ") + std::strerror(errno));
        return kExitOutputError;
    }
    if (!git_failure_.empty()) {
      write_message("--gitignore: " + git_failure_ +
                    "; stopping rather than tell what git may ignore");
      return kExitGitignore;
    }
    rescans_.flush();
    if (!starting_) unwatched_.tell_new(platform_streams());
    if (runner_) runner_->step();
    if (count_reached() || stop_requested()) return kExitOk;
    if (options_.history_only && replay_->over()) return kExitOk;
    return -1;
  }

  // Runs the loop until every platform stream has watched all of its tree.
  int wait_until_ready() {
    std::vector<ConstFSEventStreamRef> streams = platform_streams();
    for (double poll = kFirstReadyPoll;; poll = std::min(2 * poll, kReadyPoll)) {
      long watched = 0;
      bool ready = true;
      for (ConstFSEventStreamRef stream : streams) {
        ready = ready && platform_stream_is_ready(stream);
        watched += platform_stream_watched_folders(stream);
      }
      if (ready) return -1;
      report_.waiting_for_platform(watched);
      run_loop_once(poll);
      if (int status = after_wakeup(); status >= 0) return status;
    }
  }

  // The loop waits for a change, a stop or the next of its own duties, and
  // for nothing else: a wait cut into slices would fall into step with a
  // writer that pauses as long, and its change would land between two waits.
  // A stop signal stops the loop itself, and the loop keeps a stop that comes
  // before it waits.
  int watch() {
    double last_notification = monotonic_seconds();
    for (;;) {
      double wait = rescans_.seconds_to_flush();
      if (runner_) wait = std::min(wait, runner_->seconds_to_next_step());
      if (options_.timeout > 0) {
        double left = last_notification + options_.timeout - monotonic_seconds();
        if (left <= 0) return kExitTimeout;
        wait = std::min(wait, left);
      }
      long before = notifications_;
      run_loop_once(wait);
      if (int status = after_wakeup(); status >= 0) return status;
      if (notifications_ != before) last_notification = monotonic_seconds();
    }
  }

  static void run_loop_once(double seconds) {
    if (stop_requested()) return;
    if (CFRunLoopRunInMode(kCFRunLoopDefaultMode, seconds, true) == kCFRunLoopRunFinished) {
      // Nothing is scheduled, so only a signal can end the wait, and it may
      // land before the sleep: wait out the time, in a bounded sleep.
      auto ns = static_cast<long long>(std::min(seconds, kIdlePoll) * 1e9);
      timespec pause{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      nanosleep(&pause, nullptr);
    }
  }

  const Options &options_;
  Output output_;
  PathFilter filter_;
  std::map<std::string, std::unique_ptr<GitIgnore>, std::less<>> git_ignores_;
  std::string git_failure_;  // why a FOLDER's ignore rules could not be read
  std::unique_ptr<CommandRunner> runner_;
  StartupReport report_;
  long notifications_ = 0;
  UnwatchedReport unwatched_;
  bool starting_ = true;
  long dropped_ = 0;             // reports of folders unwatched at start-up dropped
  long unwatched_at_start_ = 0;  // how many were counted once it was over
  RescanNotices rescans_;
  std::optional<HistoryReplay> replay_;  // with --since
  FolderStreams folders_;
  TreeWatches trees_;  // last: freed first, while the rest still stands
};

// Every instance has been freed: anything the host or the platform still
// holds was leaked.
int check_teardown(int status) {
  host_stats stats{};
  host_get_stats(&stats);
  const long streams = platform_live_stream_count();
  if (stats.objects_live == 0 && streams == 0) return status;
  write_message("internal error: " + std::to_string(stats.objects_live) + " instances and " +
                std::to_string(streams) +
                " platform streams left after freeing every subscription");
  return kExitFailure;
}

}  // namespace

int run_watch_session(const Options &typed) {
  double started_at = monotonic_seconds();
  // A name typed composed finds the folder the disk names decomposed, and
  // the other way round.
  Options options = typed;
  for (std::string &folder : options.folders) folder = disk_spelling(folder);
  std::vector<CheckedOperand> operands(options.folders.size());
  for (std::size_t i = 0; i < operands.size(); ++i) {
    if (auto failure = check_operand(options.folders[i], operands[i])) {
      write_message(failure->message);
      return failure->status;
    }
  }
  install_stop_signals();
  make_room_for_descriptors(kDescriptorsBesides + kDescriptorsPerOperand * options.folders.size());
  // Streams start at once; readiness is reported when every stream is watched.
  platform_set_stream_start_wait(0);
  PluginLoadResult loaded = load_plugin(options.plugin);
  if (!loaded.module) {
    write_message(loaded.error);
    return loaded.status;
  }
  int status;
  {
    Session session(options, *loaded.module, started_at);
    status = session.run(operands);
  }
  return check_teardown(status);
}

}  // namespace dirsentry_cli
