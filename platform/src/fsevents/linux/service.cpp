// The service thread on epoll: kernel event descriptors, a wake-up eventfd for
// commands and for clients named as having work, and /proc/self/mountinfo,
// which reports mount table changes as an exceptional condition.
//
// Each round looks only at the clients that have something to do: those just
// attached, read from, named by a wake, still crawling, or with a flush due.
// So a thousand idle streams cost nothing per round, and starting the
// thousandth costs what starting the first did.
#include "../service.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include "mount_table.h"

namespace platform::fsevents {
namespace {

// Folders crawled per stream between looks at the kernel queues: small enough
// to keep delivery prompt during a long crawl, large enough to amortise.
constexpr std::size_t kCrawlBudget = 256;

// A read that empties the queues within this long of the last one (or of the
// end of the pause after it): let the queues fill before going back to wait.
// A wake-up costs the kernel far more than a record, and the pause comes after
// the flush, so nothing read waits for it; an isolated change is never delayed.
constexpr std::chrono::microseconds kRefillGap{1000};
// Each record such a read took buys the next one this long to gather more,
// within the bounds: a writer faster than a record in kPausePerRecord settles
// at the longest pause, a wake-up a millisecond however fast it writes, while
// a change amid a slow writer's waits little. Timed from the pause's end, a
// burst's reads all pause, not every other one.
constexpr std::chrono::microseconds kPausePerRecord{50};
constexpr std::chrono::microseconds kShortestPause{100};
constexpr std::chrono::microseconds kLongestPause{1000};

// After taking streams in, the thread looks for more for this long before
// it sleeps: a program often starts many in a row, and waking a sleeping
// thread is the largest part of what a start costs its caller. Kernel
// queues are looked at every kLingerStep meanwhile.
constexpr std::chrono::microseconds kAttachLinger{200};
constexpr std::chrono::microseconds kLingerStep{20};

using Clock = ServiceClient::Clock;

class Service {
 public:
  static Service *get();
  void attach(ServiceClient &client);
  void detach(ServiceClient &client);
  void wake(ServiceClient &client);

 private:
  struct Command {
    ServiceClient *client;
    bool attach;
  };

  // A descriptor in the epoll, and the clients that read it: streams on the
  // process's one inotify instance share its descriptor. The first of them
  // reads it; a read routes what the others are due to them.
  struct Registration {
    int fd;
    std::vector<ServiceClient *> clients;
  };

  // What the service keeps of an attached client.
  struct Client {
    std::vector<Registration *> registrations;
    Clock::time_point due = Clock::time_point::max();  // its entry in dues_, unless max
    std::uint64_t listed = 0;                          // the last round it was looked at in
  };
  using Listed = std::pair<ServiceClient *, Client *>;

  bool open();
  void run();
  void signal_locked();
  // Whether streams were taken in.
  bool take_requests();
  // Waits a step for requests, which meanwhile need not wake the thread.
  void linger(Clock::time_point until);
  void add_client(ServiceClient *client);
  void remove_client(ServiceClient *client);
  // Puts the client among this round's looks, once; false when it is there already.
  bool list(ServiceClient *client, Client &state);
  // Crawls, flushes and hands back for one client.
  void look(ServiceClient *client, Client &state);
  void requeue(const Client &state);
  void add_to_epoll(Registration &r, int op);
  int timeout_ms() const;

  int epoll_ = -1, wake_ = -1, mounts_ = -1;
  MountTable mount_table_;

  std::mutex mutex_;
  std::condition_variable done_;
  std::vector<Command> commands_;
  std::vector<ServiceClient *> woken_;
  bool signalled_ = false;                  // the eventfd was written since the last take
  bool lingering_ = false;                  // the thread looks for requests without the eventfd
  std::atomic<bool> requested_{false};      // something was asked since the last take
  std::uint64_t queued_ = 0, applied_ = 0;  // commands ever queued / applied

  // Service thread only.
  std::unordered_map<ServiceClient *, Client> clients_;
  std::unordered_map<int, std::unique_ptr<Registration>> registrations_;
  std::set<std::pair<Clock::time_point, ServiceClient *>> dues_;  // flush times, soonest first
  std::vector<Listed> listed_;                                    // this round's looks
  std::vector<Listed> busy_;  // crawling: looked at again without waiting
  std::uint64_t round_ = 0;
};

Service *Service::get() {
  // Never destroyed: streams may outlive static destruction at exit.
  static Service *service = [] {
    auto *s = new Service;
    if (!s->open()) {
      delete s;
      return static_cast<Service *>(nullptr);
    }
    std::thread([s] { s->run(); }).detach();
    return s;
  }();
  return service;
}

bool Service::open() {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_ < 0 || wake_ < 0) return false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &wake_;
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) return false;
  mounts_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (mounts_ >= 0) {
    mount_table_.read(mounts_);
    ev.events = EPOLLPRI;
    ev.data.ptr = &mounts_;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, mounts_, &ev);
  }
  return true;
}

void Service::signal_locked() {
  requested_.store(true, std::memory_order_release);
  // One write per round at most: the round takes everything queued by then.
  if (signalled_ || lingering_) return;
  signalled_ = true;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
}

void Service::attach(ServiceClient &client) {
  std::lock_guard lock(mutex_);
  commands_.push_back({&client, true});
  ++queued_;
  signal_locked();
}

void Service::detach(ServiceClient &client) {
  std::unique_lock lock(mutex_);
  commands_.push_back({&client, false});
  std::uint64_t mine = ++queued_;
  signal_locked();
  done_.wait(lock, [&] { return applied_ >= mine; });
}

void Service::wake(ServiceClient &client) {
  std::lock_guard lock(mutex_);
  woken_.push_back(&client);
  signal_locked();
}

void Service::linger(Clock::time_point until) {
  {
    std::lock_guard lock(mutex_);
    if (!commands_.empty() || !woken_.empty()) return;
    lingering_ = true;
  }
  const Clock::time_point step_end = std::min(until, Clock::now() + kLingerStep);
  while (!requested_.load(std::memory_order_acquire) && Clock::now() < step_end)
    std::this_thread::yield();
  std::lock_guard lock(mutex_);
  lingering_ = false;
}

bool Service::take_requests() {
  std::vector<Command> commands;
  std::vector<ServiceClient *> woken;
  {
    std::lock_guard lock(mutex_);
    commands.swap(commands_);
    woken.swap(woken_);
    signalled_ = false;
    requested_.store(false, std::memory_order_relaxed);
  }
  for (const Command &c : commands) {
    if (c.attach)
      add_client(c.client);
    else
      remove_client(c.client);
  }
  // A client woken once it was detached is not looked at.
  for (ServiceClient *client : woken)
    if (auto it = clients_.find(client); it != clients_.end()) list(client, it->second);
  if (commands.empty()) return false;
  {
    std::lock_guard lock(mutex_);
    applied_ += commands.size();
  }
  done_.notify_all();
  return std::any_of(commands.begin(), commands.end(), [](const Command &c) { return c.attach; });
}

void Service::add_client(ServiceClient *client) {
  Client &state = clients_[client];
  for (int fd : client->descriptors()) {
    auto [it, made] = registrations_.try_emplace(fd);
    if (made) it->second = std::make_unique<Registration>(Registration{fd, {}});
    it->second->clients.push_back(client);
    state.registrations.push_back(it->second.get());
    if (made) add_to_epoll(*it->second, EPOLL_CTL_ADD);
  }
  list(client, state);
}

void Service::remove_client(ServiceClient *client) {
  auto it = clients_.find(client);
  if (it == clients_.end()) return;
  Client &state = it->second;
  for (Registration *r : state.registrations) {
    std::erase(r->clients, client);
    if (!r->clients.empty()) continue;
    add_to_epoll(*r, EPOLL_CTL_DEL);
    registrations_.erase(r->fd);
  }
  if (state.due != Clock::time_point::max()) dues_.erase({state.due, client});
  const auto mine = [client](const Listed &l) { return l.first == client; };
  std::erase_if(listed_, mine);
  std::erase_if(busy_, mine);
  clients_.erase(it);
}

bool Service::list(ServiceClient *client, Client &state) {
  if (state.listed == round_) return false;
  state.listed = round_;
  listed_.push_back({client, &state});
  return true;
}

void Service::look(ServiceClient *client, Client &state) {
  if (client->crawl(kCrawlBudget)) busy_.push_back({client, &state});
  const Clock::time_point now = Clock::now();
  const Clock::time_point due = client->flush(now);
  if (due != state.due) {
    if (state.due != Clock::time_point::max()) dues_.erase({state.due, client});
    if (due != Clock::time_point::max()) dues_.insert({due, client});
    state.due = due;
  }
  if (client->hand_back(now)) requeue(state);
}

void Service::requeue(const Client &state) {
  for (Registration *r : state.registrations) {
    add_to_epoll(*r, EPOLL_CTL_DEL);
    add_to_epoll(*r, EPOLL_CTL_ADD);
  }
}

void Service::add_to_epoll(Registration &r, int op) {
  epoll_event ev{};
  // Exclusive: a change wakes the client's run-loop thread, when it waits,
  // or this thread, not both.
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.ptr = &r;
  if (epoll_ctl(epoll_, op, r.fd, &ev) != 0 && op == EPOLL_CTL_ADD && errno == EINVAL) {
    ev.events = EPOLLIN;  // before Linux 4.5: woken beside the run loop, not instead
    epoll_ctl(epoll_, op, r.fd, &ev);
  }
}

int Service::timeout_ms() const {
  if (!busy_.empty()) return 0;
  if (dues_.empty()) return -1;
  auto left = dues_.begin()->first - Clock::now();
  if (left <= left.zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, 60'000));
}

void Service::run() {
  epoll_event events[64];
  Clock::time_point last_drained{}, linger_until{};
  for (;;) {
    int timeout = timeout_ms();
    if (timeout != 0 && Clock::now() < linger_until) {
      linger(linger_until);
      timeout = 0;
    }
    int n = epoll_wait(epoll_, events, 64, timeout);
    ++round_;
    listed_.clear();
    bool mounts_changed = false;
    std::size_t drained = 0;  // records taken by reads that emptied their queues
    for (int i = 0; i < n; ++i) {
      void *tag = events[i].data.ptr;
      if (tag == &wake_) {
        std::uint64_t count;
        [[maybe_unused]] ssize_t r = read(wake_, &count, sizeof count);
      } else if (tag == &mounts_) {
        mounts_changed = true;
      } else {
        // A client with two descriptors ready reads both at once.
        ServiceClient *client = static_cast<Registration *>(tag)->clients.front();
        if (list(client, clients_.at(client))) drained += client->read_events();
      }
    }
    // After the reads (a backend detached now may be gone), before the mount
    // table: streams attached meanwhile hear of the mounts seen this round.
    if (take_requests()) linger_until = Clock::now() + kAttachLinger;
    if (mounts_changed) {
      mount_table_.read(mounts_);
      for (auto &[client, state] : clients_) {
        client->mounts_changed(mount_table_.mounted(), mount_table_.unmounted());
        list(client, state);
      }
    }
    for (const Listed &b : busy_) list(b.first, *b.second);
    busy_.clear();
    const Clock::time_point now = Clock::now();
    for (auto due = dues_.begin(); due != dues_.end() && due->first <= now; ++due)
      list(due->second, clients_.at(due->second));
    for (const Listed &l : listed_) look(l.first, *l.second);
    if (drained > 0 && busy_.empty()) {
      if (now - last_drained < kRefillGap)
        std::this_thread::sleep_for(
            std::clamp(kPausePerRecord * static_cast<std::chrono::microseconds::rep>(drained),
                       kShortestPause, kLongestPause));
      last_drained = Clock::now();
    }
  }
}

}  // namespace

bool service_attach(ServiceClient &client) {
  Service *service = Service::get();
  if (!service) return false;
  service->attach(client);
  return true;
}

void service_wake(ServiceClient &client) {
  if (Service *service = Service::get()) service->wake(client);
}

void service_detach(ServiceClient &client) {
  if (Service *service = Service::get()) service->detach(client);
}

}  // namespace platform::fsevents
