// Which kernel interface a stream runs on; the rule is in backend.h.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../backend.h"

namespace platform::fsevents {
namespace {

// Picks the kernel interface for a stream and builds its backend. A choice forced through the
// environment wins; otherwise the stream's flags and the process's privilege give a list of
// candidates, best first. A single candidate is built and returned as it is, so its failure to
// start is final. Several are wrapped in an object that builds the first at once, moves down the
// list while start() fails, and passes every other call to the one it holds.
enum class Kind { inotify, fanotify_filesystem, fanotify_marks };

// Asked once per process: every stream of it would get the same answer.
bool privileged() {
  static const bool admin = [] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    // Version 3 spreads the capability bits over 32-bit words, hence the array: CAP_SYS_ADMIN is
    // 21, so it is bit 21 of word 0. A failed query above counts as unprivileged.
    return (data[CAP_TO_INDEX(CAP_SYS_ADMIN)].effective & CAP_TO_MASK(CAP_SYS_ADMIN)) != 0;
  }();
  return admin;
}

// The forced choice, if the environment makes one (empty: none).
std::vector<Kind> forced() {
  const char *value = std::getenv("DIRSENTRY_BACKEND");
  if (!value || !*value) return {};
  if (std::strcmp(value, "inotify") == 0) return {Kind::inotify};
  if (std::strcmp(value, "fanotify-filesystem") == 0) return {Kind::fanotify_filesystem};
  if (std::strcmp(value, "fanotify-marks") == 0) return {Kind::fanotify_marks};
  // Still one candidate, picked by privilege, so a forced fanotify never falls back to inotify.
  if (std::strcmp(value, "fanotify") == 0)
    return {privileged() ? Kind::fanotify_filesystem : Kind::fanotify_marks};
  static std::atomic<bool> warned{false};
  // The exchange lets one thread through even when several streams are created at once.
  if (!warned.exchange(true))
    std::fprintf(stderr,
                 "dsplatform: DIRSENTRY_BACKEND=%s is not one of inotify, fanotify, "
                 "fanotify-filesystem, fanotify-marks; choosing as if it were not set\n",
                 value);
  return {};
}

std::vector<Kind> chosen(FSEventStreamCreateFlags flags) {
  if (std::vector<Kind> kinds = forced(); !kinds.empty()) return kinds;
  const bool root = privileged();
  // Only fanotify says which process made a change.
  if (flags & (kFSEventStreamCreateFlagIgnoreSelf | kFSEventStreamCreateFlagMarkSelf))
    return {root ? Kind::fanotify_filesystem : Kind::fanotify_marks, Kind::inotify};
  if (root) return {Kind::fanotify_filesystem, Kind::inotify};
  return {Kind::inotify};
}

std::unique_ptr<Backend> make(Kind kind, const BackendSpec &setup, BackendSink &sink) {
  switch (kind) {
    case Kind::fanotify_filesystem:
      return make_fanotify_backend(setup, sink, FanotifyMode::filesystem);
    case Kind::fanotify_marks:
      return make_fanotify_backend(setup, sink, FanotifyMode::marks);
    case Kind::inotify:
      break;
  }
  // Reached by the inotify case, which breaks out of the switch.
  return make_inotify_backend(setup, sink);
}

// Tries each candidate in turn at start and then stands for the first that
// started.
class ChosenBackend final : public Backend {
 public:
  ChosenBackend(BackendSpec setup, BackendSink &sink, std::vector<Kind> kinds)
      : spec_(std::move(setup)), sink_(sink), kinds_(std::move(kinds)) {
    // The calls below dereference active_ unchecked, so a backend must exist before start(). This
    // relies on `kinds` not being empty, which holds for every list chosen() returns.
    next();
  }

  const char *name() const override { return active_->name(); }
  FSEventStreamCreateFlags honoured_flags() const override { return active_->honoured_flags(); }
  bool start() override {
    for (;;) {
      if (active_->start()) return true;
      // When the list runs out, the last candidate stays in active_, so start_failure() gives its
      // cause and not that of an earlier one.
      if (!next()) return false;
    }
  }
  PlatformUnwatchedCause start_failure() const override { return active_->start_failure(); }
  std::vector<int> descriptors() const override { return active_->descriptors(); }
  std::size_t read_events() override { return active_->read_events(); }
  std::size_t read_ready(std::span<const int> ready) override { return active_->read_ready(ready); }
  bool crawl_pending() const override { return active_->crawl_pending(); }
  bool crawl(std::size_t budget) override { return active_->crawl(budget); }
  void rescan(std::string_view folder) override { active_->rescan(folder); }
  long watched_folders() const override { return active_->watched_folders(); }
  bool is_ready() const override { return active_->is_ready(); }

 private:
  bool next() {
    if (tried_ == kinds_.size()) return false;
    // The new backend is built before the assignment destroys the failed one. spec_ is const and
    // passed by reference, so it is intact for the next candidate.
    active_ = make(kinds_[tried_++], spec_, sink_);
    return true;
  }

  const BackendSpec spec_;
  BackendSink &sink_;
  const std::vector<Kind> kinds_;
  std::size_t tried_ = 0;
  std::unique_ptr<Backend> active_;
};

}  // namespace

std::unique_ptr<Backend> make_backend(BackendSpec setup, BackendSink &sink) {
  // Read before `setup` is moved from below.
  std::vector<Kind> kinds = chosen(setup.flags);
  // Nothing to fall back to: the backend itself.
  if (kinds.size() == 1) return make(kinds.front(), setup, sink);
  return std::make_unique<ChosenBackend>(std::move(setup), sink, std::move(kinds));
}

}  // namespace platform::fsevents
