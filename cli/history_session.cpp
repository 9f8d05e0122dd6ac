#include "history_session.h"

#include <limits.h>
#include <platform/control.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "failure.h"
#include "journal_reach.h"
#include "operand_check.h"
#include "output.h"
#include "stop_signals.h"

namespace dirsentry_cli {
namespace {

constexpr CFTimeInterval kLatency = 0.3;
constexpr double kLongestWait = 0.5;
constexpr double kAbsoluteTimeEpoch = 978307200.0;

class HistorySession {
 public:
  explicit HistorySession(const Options &options)
      : options_(options), output_(options.format, options.record_template) {}
  ~HistorySession() {
    if (!stream_) return;
    FSEventStreamStop(stream_);
    FSEventStreamInvalidate(stream_);
    FSEventStreamRelease(stream_);
  }

  int run() {
    std::vector<const void *> paths;
    for (const std::string &operand : options_.folders) {
      if (auto failure = check_operand(operand)) {
        write_message(failure->message);
        return failure->status;
      }
      // The journal names folders through their links, as the kernel does.
      char real[PATH_MAX];
      if (!realpath(operand.c_str(), real)) {
        write_message("cannot resolve " + quoted(operand));
        return kExitUnreadable;
      }
      paths.push_back(CFStringCreateWithCString(nullptr, real, kCFStringEncodingUTF8));
      roots_.emplace_back(std::string(real) + (real[1] != '\0' ? "/" : ""));
    }
    CFArrayRef array = CFArrayCreate(nullptr, paths.data(), static_cast<CFIndex>(paths.size()),
                                     &kCFTypeArrayCallBacks);
    for (const void *p : paths)
      if (p) CFRelease(p);
    FSEventStreamContext context{0, this, nullptr, nullptr, nullptr};
    // With --files, each item with its kinds, as recorded.
    const FSEventStreamCreateFlags flags =
        kFSEventStreamCreateFlagNoDefer | (options_.files ? kFSEventStreamCreateFlagFileEvents : 0);
    stream_ = array ? FSEventStreamCreate(nullptr, &HistorySession::on_events, &context, array,
                                          *options_.since, kLatency, flags)
                    : nullptr;
    if (array) CFRelease(array);
    if (!stream_) {
      write_message("the platform made no event stream for these folders (a name not UTF-8?)");
      return kExitCannotWatch;
    }
    if (options_.files) platform_stream_set_flags_per_delivery(stream_, true);  // as recorded
    FSEventStreamScheduleWithRunLoop(stream_, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
    if (!FSEventStreamStart(stream_)) {
      write_message("the platform cannot watch these folders now (a system limit?)");
      return kExitCannotWatch;
    }
    last_ = Clock::now();
    // An id not below the current one (the largest means "from now") has no
    // history for the platform to replay, and so no end of it to wait for.
    if (*options_.since >= FSEventsGetCurrentEventId()) {
      replaying_ = false;
      if (options_.history_only) return kExitOk;
    }
    while (!done_ && !stop_requested()) {
      CFRunLoopRunInMode(kCFRunLoopDefaultMode, kLongestWait, true);
      if (status_ != kExitOk) return status_;
      if (options_.timeout > 0 &&
          std::chrono::duration<double>(Clock::now() - last_).count() >= options_.timeout)
        return kExitTimeout;
    }
    return status_;
  }

 private:
  using Clock = std::chrono::steady_clock;

  static void on_events(ConstFSEventStreamRef, void *info, size_t count, void *paths,
                        const FSEventStreamEventFlags flags[], const FSEventStreamEventId ids[]) {
    auto *self = static_cast<HistorySession *>(info);
    for (size_t i = 0; i < count && !self->done_; ++i)
      self->deliver(static_cast<char **>(paths)[i], flags[i], ids[i]);
    self->flush();
  }

  void deliver(const char *path, FSEventStreamEventFlags flags, FSEventStreamEventId id) {
    if (flags & kFSEventStreamEventFlagHistoryDone) {
      replaying_ = false;
      if (reconstructed_ > 0)
        write_message(
            "note: the journal service was not recording for a while; a catch-up scan "
            "covered that spell: " +
            std::to_string(reconstructed_) + " records found afterwards, " +
            std::to_string(rescans_) +
            " of them folders to look through again (for what was removed or renamed "
            "away)");
      if (options_.history_only) done_ = true;
      return;
    }
    if (replaying_ && (flags & kPlatformEventFlagReconstructed)) {
      ++reconstructed_;
      rescans_ += (flags & kFSEventStreamEventFlagMustScanSubDirs) != 0;
    } else if (replaying_ && (flags & kFSEventStreamEventFlagMustScanSubDirs)) {
      if (!journal_) journal_ = reach_journal();
      write_message("warning: no history reaches back that far for " + quoted(path) + ": " +
                    short_history_reason(*journal_, *options_.since) +
                    "; everything below it may have changed");
    }
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    output_.add({now, watch_of(path), path, options_.files, flags, id});
    last_ = Clock::now();
    if (options_.count > 0 && ++told_ >= options_.count) done_ = true;
  }

  // The root, ending with "/" as in live output, that `path` lies in or is.
  std::string_view watch_of(std::string_view path) const {
    for (const std::string &root : roots_)
      if (path.starts_with(root) || path == std::string_view(root).substr(0, root.size() - 1))
        return root;
    return roots_.front();
  }

  void flush() {
    switch (output_.flush()) {
      case Output::FlushResult::kWritten:
        return;
      case Output::FlushResult::kReaderGone:
        done_ = true;
        return;
      case Output::FlushResult::kFailed:
        status_ = kExitOutputError;
        done_ = true;
    }
  }

  const Options &options_;
  Output output_;
  std::vector<std::string> roots_;
  FSEventStreamRef stream_ = nullptr;
  bool replaying_ = true, done_ = false;
  long told_ = 0;
  long reconstructed_ = 0, rescans_ = 0;  // during the replay
  int status_ = kExitOk;
  Clock::time_point last_;
  std::optional<JournalReach> journal_;  // asked when a warning needs it
};

}  // namespace

int run_history_session(const Options &options) {
  install_stop_signals();
  return HistorySession(options).run();
}

int print_latest_id() {
  // Without the service every id would be made up: a later --since could
  // only warn that no history reaches back to it.
  JournalReach journal = reach_journal();
  if (!journal.answered) {
    write_message("cannot tell the latest event id: " + short_history_reason(journal, 0));
    return kExitNoJournal;
  }
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const double seconds = static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9 - kAbsoluteTimeEpoch;
  if (std::printf("%llu\n", static_cast<unsigned long long>(
                                FSEventsGetLastEventIdForDeviceBeforeTime(0, seconds))) < 0 ||
      std::fflush(stdout) != 0)
    return kExitOutputError;
  return kExitOk;
}

}  // namespace dirsentry_cli
