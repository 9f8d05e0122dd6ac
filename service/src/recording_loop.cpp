#include "recording_loop.h"

#include <malloc.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "service_log.h"

namespace service {
namespace {

using Clock = std::chrono::steady_clock;

// A batch is written this long after its first change at the latest, or at
// once when it is this large: the cost of a commit is spread over many
// changes while a client's history is never far behind.
constexpr auto kBatchWait = std::chrono::milliseconds(50);
constexpr std::size_t kBatchMax = 8 * 1024;
// After a batch this large its memory goes back to the system.
constexpr std::size_t kLargeBatch = 4096;
// After a read, the next waits this long: in a burst the kernel's queue then
// fills reads of many records instead of waking the service for each few.
constexpr auto kReadPause = std::chrono::milliseconds(5);
// While recording is paused, how often the journal is tried again.
constexpr auto kRetryWait = std::chrono::milliseconds(1000);
// How long a client's thread waits for the loop: a batch of the largest
// size on a slow disk takes well under this.
constexpr auto kRequestWait = std::chrono::seconds(10);

}  // namespace

RecordingLoop::RecordingLoop(JournalStore &store, ChangeRecorder &recorder)
    : store_(store), recorder_(recorder), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

RecordingLoop::~RecordingLoop() {
  if (wake_fd_ >= 0) close(wake_fd_);
}

void RecordingLoop::flush() {
  if (paused_) {
    // Whatever changed meanwhile is lost to the journal: a gap says so, and
    // only once it is written does recording go on.
    pending_.clear();
    if ((mark_gap_ ? mark_gap_(store_) : store_.mark_gap()) != AppendResult::recorded) return;
    paused_ = false;
    log_line("journal: recording again; history before now is incomplete");
    return;
  }
  if (pending_.empty()) return;
  const AppendResult result = store_.append(pending_);
  if (pending_.size() >= kLargeBatch) {
    // What a burst took is given back, not kept for the next one.
    pending_ = {};
    malloc_trim(0);
  }
  pending_.clear();
  if (result == AppendResult::recorded) return;
  paused_ = true;
  if (result == AppendResult::full)
    log_line("journal: the disk is full; recording paused (clients will be told to rescan)");
  else
    log_line("journal: cannot write (" + store_.last_error() +
             "); recording paused (clients will be told to rescan)");
}

void RecordingLoop::read_changes(pid_t self) {
  if (recorder_.read(pending_, self)) return;
  // Lost on the way: what came before is recorded, then a gap.
  log_line("journal: changes lost: " + recorder_.loss() + "; history before now is incomplete");
  flush();
  if (!paused_ && store_.mark_gap() != AppendResult::recorded) paused_ = true;
}

void RecordingLoop::serve_requests(pid_t self) {
  std::uint64_t value;
  if (read(wake_fd_, &value, sizeof value) < 0) return;
  std::lock_guard lock(mutex_);
  if (catch_up_done_ != catch_up_asked_) {
    const std::uint64_t serving = catch_up_asked_;
    read_changes(self);
    flush();
    catch_up_done_ = serving;
  }
  if (purge_) {
    // What is read already belongs to the history being purged.
    flush();
    purge_ok_ = store_.purge_through(*purge_) == AppendResult::recorded;
    purge_.reset();
    ++purge_round_;
  }
  if (work_) {
    flush();
    work_ok_ = work_(store_);
    work_ = nullptr;
    ++work_round_;
  }
  done_.notify_all();
}

void RecordingLoop::finish_requests() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  catch_up_done_ = catch_up_asked_;
  if (purge_) {
    purge_ok_ = false;
    purge_.reset();
    ++purge_round_;
  }
  if (work_) {
    work_ok_ = false;
    work_ = nullptr;
    ++work_round_;
  }
  done_.notify_all();
}

bool RecordingLoop::run_on_writer(std::function<bool(JournalStore &)> work) {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return !work_ || ended_; });
  if (ended_) return false;
  work_ = std::move(work);
  const std::uint64_t round = work_round_;
  const std::uint64_t one = 1;
  if (write(wake_fd_, &one, sizeof one) != sizeof one) return false;
  done_.wait(lock, [&] { return work_round_ != round; });
  return work_ok_;
}

bool RecordingLoop::purge_through(std::uint64_t id) {
  const auto until = Clock::now() + kRequestWait;
  std::unique_lock lock(mutex_);
  if (!done_.wait_until(lock, until, [&] { return !purge_ || ended_; }) || ended_) return false;
  purge_ = id;
  const std::uint64_t round = purge_round_;
  const std::uint64_t one = 1;
  if (write(wake_fd_, &one, sizeof one) != sizeof one) return false;
  // Once asked, the purge is the loop's to finish or give up (when it ends).
  done_.wait(lock, [&] { return purge_round_ != round; });
  return purge_ok_;
}

bool RecordingLoop::catch_up() {
  const auto until = Clock::now() + kRequestWait;
  std::unique_lock lock(mutex_);
  if (ended_) return false;
  const std::uint64_t mine = ++catch_up_asked_;
  const std::uint64_t one = 1;
  if (write(wake_fd_, &one, sizeof one) != sizeof one) return false;
  return done_.wait_until(lock, until, [&] { return catch_up_done_ >= mine; }) && !ended_;
}

bool RecordingLoop::run() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  const int signals = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
  // Everything, and everything but the kernel's queue (for the pause
  // between reads).
  const int all = epoll_create1(EPOLL_CLOEXEC), control = epoll_create1(EPOLL_CLOEXEC);
  bool ok = signals >= 0 && all >= 0 && control >= 0 && wake_fd_ >= 0;
  for (int fd : {recorder_.descriptor(), signals, wake_fd_}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ok = ok && epoll_ctl(all, EPOLL_CTL_ADD, fd, &ev) == 0;
    ok = ok && (fd == recorder_.descriptor() || epoll_ctl(control, EPOLL_CTL_ADD, fd, &ev) == 0);
  }
  const pid_t self = getpid();
  Clock::time_point due{}, read_again{};
  bool stopping = !ok;
  while (!stopping) {
    const Clock::time_point now = Clock::now();
    if ((paused_ || !pending_.empty()) && due == Clock::time_point{})
      due = now + (paused_ ? kRetryWait : kBatchWait);
    const bool reading = now >= read_again;
    Clock::time_point until = due;
    if (!reading && (until == Clock::time_point{} || read_again < until)) until = read_again;
    const int timeout =
        until == Clock::time_point{}
            ? -1
            : static_cast<int>(std::max<long>(
                  0, std::chrono::ceil<std::chrono::milliseconds>(until - now).count()));
    epoll_event ready[3];
    const int n = epoll_wait(reading ? all : control, ready, 3, timeout);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (ready[i].data.fd == signals) {
        stopping = true;
      } else if (ready[i].data.fd == wake_fd_) {
        serve_requests(self);
      } else {
        read_changes(self);
        read_again = Clock::now() + kReadPause;
      }
    }
    // While paused nothing is kept: the gap written on resuming covers it.
    if (paused_) pending_.clear();
    if (pending_.size() >= kBatchMax || (due != Clock::time_point{} && Clock::now() >= due)) {
      flush();
      due = {};
    }
  }
  flush();
  finish_requests();
  for (int fd : {signals, all, control})
    if (fd >= 0) close(fd);
  return ok;
}

}  // namespace service
