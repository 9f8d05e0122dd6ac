// The service thread on epoll: kernel event descriptors, a wake-up eventfd for
// commands, and /proc/self/mountinfo, which reports mount table changes as an
// exceptional condition.
#include "../service.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "mount_table.h"

namespace platform::fsevents {
namespace {

// Folders crawled per stream between looks at the kernel queues: small enough
// to keep delivery prompt during a long crawl, large enough to amortise.
constexpr std::size_t kCrawlBudget = 256;

// A trickle within this long of the last one: let the queues fill this long
// before going back to wait. A wake-up costs the kernel far more than a
// record, and the pause comes after the flush, so nothing read waits for it;
// an isolated change is never delayed.
constexpr std::chrono::microseconds kTrickleGap{1000};
constexpr std::chrono::microseconds kTricklePause{100};

class Service {
 public:
  static Service *get();
  void attach(ServiceClient &client);
  void detach(ServiceClient &client);
  void wake();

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

  bool open();
  void run();
  void apply_commands();
  void register_client(ServiceClient *client);
  void unregister_client(ServiceClient *client);
  void requeue(ServiceClient *client);
  void add_to_epoll(Registration &r, int op);
  int timeout_ms(ServiceClient::Clock::time_point next, bool busy) const;

  int epoll_ = -1, wake_ = -1, mounts_ = -1;
  MountTable mount_table_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::vector<Command> commands_;
  std::uint64_t queued_ = 0, applied_ = 0;                    // commands ever queued / applied
  std::vector<ServiceClient *> clients_;                      // service thread only
  std::vector<std::unique_ptr<Registration>> registrations_;  // service thread only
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

void Service::wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
}

void Service::attach(ServiceClient &client) {
  std::lock_guard lock(mutex_);
  commands_.push_back({&client, true});
  ++queued_;
  wake();
}

void Service::detach(ServiceClient &client) {
  std::unique_lock lock(mutex_);
  commands_.push_back({&client, false});
  std::uint64_t mine = ++queued_;
  wake();
  done_.wait(lock, [&] { return applied_ >= mine; });
}

void Service::apply_commands() {
  std::vector<Command> commands;
  {
    std::lock_guard lock(mutex_);
    commands.swap(commands_);
  }
  for (const Command &c : commands) {
    if (c.attach) {
      register_client(c.client);
      clients_.push_back(c.client);
    } else {
      unregister_client(c.client);
      std::erase(clients_, c.client);
    }
  }
  if (commands.empty()) return;
  {
    std::lock_guard lock(mutex_);
    applied_ += commands.size();
  }
  done_.notify_all();
}

void Service::register_client(ServiceClient *client) {
  for (int fd : client->descriptors()) {
    auto known = std::find_if(registrations_.begin(), registrations_.end(),
                              [fd](const auto &r) { return r->fd == fd; });
    if (known != registrations_.end()) {
      (*known)->clients.push_back(client);
      continue;
    }
    registrations_.push_back(std::make_unique<Registration>(Registration{fd, {client}}));
    add_to_epoll(*registrations_.back(), EPOLL_CTL_ADD);
  }
}

void Service::unregister_client(ServiceClient *client) {
  for (auto &r : registrations_) {
    std::erase(r->clients, client);
    if (r->clients.empty()) add_to_epoll(*r, EPOLL_CTL_DEL);
  }
  std::erase_if(registrations_, [](const auto &r) { return r->clients.empty(); });
}

void Service::requeue(ServiceClient *client) {
  for (auto &r : registrations_) {
    if (std::find(r->clients.begin(), r->clients.end(), client) == r->clients.end()) continue;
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

int Service::timeout_ms(ServiceClient::Clock::time_point next, bool busy) const {
  if (busy) return 0;
  if (next == ServiceClient::Clock::time_point::max()) return -1;
  auto left = next - ServiceClient::Clock::now();
  if (left <= left.zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, 60'000));
}

void Service::run() {
  epoll_event events[64];
  auto next = ServiceClient::Clock::time_point::max();
  ServiceClient::Clock::time_point last_trickle{};
  bool busy = false;
  for (;;) {
    int n = epoll_wait(epoll_, events, 64, timeout_ms(next, busy));
    bool mounts_changed = false, trickle = false;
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
        bool seen = false;
        for (int j = 0; j < i && !seen; ++j)
          seen = events[j].data.ptr != &wake_ && events[j].data.ptr != &mounts_ &&
                 static_cast<Registration *>(events[j].data.ptr)->clients.front() == client;
        if (!seen) trickle |= client->read_events();
      }
    }
    // After the reads (a backend detached now may be gone), before the mount
    // table: streams attached meanwhile hear of the mounts seen this round.
    apply_commands();
    if (mounts_changed) {
      mount_table_.read(mounts_);
      for (ServiceClient *c : clients_)
        c->mounts_changed(mount_table_.mounted(), mount_table_.unmounted());
    }
    busy = false;
    for (ServiceClient *c : clients_) busy |= c->crawl(kCrawlBudget);
    next = ServiceClient::Clock::time_point::max();
    auto now = ServiceClient::Clock::now();
    for (ServiceClient *c : clients_) {
      next = std::min(next, c->flush(now));
      if (c->hand_back(now)) requeue(c);
    }
    if (trickle && !busy) {
      if (now - last_trickle < kTrickleGap) std::this_thread::sleep_for(kTricklePause);
      last_trickle = now;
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

void service_wake() {
  if (Service *service = Service::get()) service->wake();
}

void service_detach(ServiceClient &client) {
  if (Service *service = Service::get()) service->detach(client);
}

}  // namespace platform::fsevents
