#include "journal_server.h"

#include <journal_wire/frame_io.h>
#include <journal_wire/journal_wire.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace service {
namespace {

// How long a new connection at its user's limit waits for sessions whose
// clients have just closed them to end: a client that closes a connection
// and opens another at once is not refused for the slot it gave back.
constexpr std::chrono::milliseconds kClosingWait(200);

}  // namespace

JournalServer::JournalServer(std::string journal_dir, JournalWriter writer, ServerLimits limits)
    : dir_(std::move(journal_dir)), writer_(std::move(writer)), limits_(limits) {}

JournalServer::~JournalServer() { stop(); }

bool JournalServer::listen(const std::string &path, std::string &error) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    error = path + ": a socket path must be 1 to " + std::to_string(sizeof addr.sun_path - 1) +
            " bytes";
    return false;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      error = path + ": exists and is not a socket";
      return false;
    }
    // Left by an earlier run, or another service's that still answers.
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool live =
        probe >= 0 && connect(probe, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
    if (probe >= 0) close(probe);
    if (live) {
      error = path + ": another service answers there";
      return false;
    }
    unlink(path.c_str());
  }
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  if (listen_fd_ < 0 || wake_fd_ < 0 ||
      bind(listen_fd_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
      chmod(path.c_str(), 0666) != 0 || lstat(path.c_str(), &st) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  path_ = path;
  socket_dev_ = st.st_dev;
  socket_ino_ = st.st_ino;
  acceptor_ = std::thread([this] { accept_loop(); });
  return true;
}

void JournalServer::stop() {
  if (acceptor_.joinable()) {
    const std::uint64_t one = 1;
    if (write(wake_fd_, &one, sizeof one) != sizeof one) {
    }
    acceptor_.join();
  }
  {
    std::lock_guard lock(mutex_);
    for (Connection &c : connections_) shutdown(c.fd, SHUT_RDWR);
  }
  for (Connection &c : connections_)
    if (c.thread.joinable()) c.thread.join();
  for (Connection &c : connections_) close(c.fd);
  connections_.clear();
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    // Only the socket this service made: another may have taken the path since.
    struct stat st;
    if (lstat(path_.c_str(), &st) == 0 && st.st_dev == socket_dev_ && st.st_ino == socket_ino_)
      unlink(path_.c_str());
  }
  if (wake_fd_ >= 0) close(wake_fd_);
  listen_fd_ = wake_fd_ = -1;
}

void JournalServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors: let a connection end before trying again.
      if (errno == EMFILE || errno == ENFILE) usleep(10'000);
      continue;
    }
    start_session(fd);
  }
}

void JournalServer::reap() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (!it->done.load()) {
      ++it;
      continue;
    }
    it->thread.join();
    close(it->fd);
    if (--per_user_[it->uid] == 0) per_user_.erase(it->uid);
    it = connections_.erase(it);
  }
}

void JournalServer::start_session(int fd) {
  PeerCredentials peer;
  if (!peer_credentials(fd, peer)) {
    close(fd);
    return;
  }
  std::unique_lock lock(mutex_);
  reap();
  const auto full = [&] {
    return static_cast<int>(connections_.size()) >= limits_.connections ||
           per_user_[peer.uid] >= limits_.per_user;
  };
  // Sessions whose clients have closed them are about to end: they are
  // given a moment, never one whose client is still there.
  const auto until = std::chrono::steady_clock::now() + kClosingWait;
  while (full() && closing_sessions(peer.uid) > 0 && std::chrono::steady_clock::now() < until) {
    ended_.wait_until(lock, until);
    reap();
  }
  if (full()) {
    if (per_user_[peer.uid] == 0) per_user_.erase(peer.uid);
    // Told, briefly: a client that does not read is not waited for.
    journal_wire::write_frame(
        fd, journal_wire::encode_error(journal_wire::ErrorCode::busy, "too many connections"),
        std::chrono::milliseconds(100));
    close(fd);
    return;
  }
  ++per_user_[peer.uid];
  Connection &c = connections_.emplace_back();
  c.fd = fd;
  c.uid = peer.uid;
  c.thread = std::thread([this, &c, peer = std::move(peer)] {
    serve_client(c.fd, peer, dir_, writer_, limits_.session);
    // Over for the client now; the descriptor goes when the thread is reaped.
    shutdown(c.fd, SHUT_RDWR);
    {
      std::lock_guard done(mutex_);
      c.done.store(true);
    }
    ended_.notify_all();
  });
}

int JournalServer::closing_sessions(uid_t uid) const {
  int closing = 0;
  for (const Connection &c : connections_) {
    if (c.uid != uid || c.done.load()) continue;
    // A Unix socket whose peer has closed its end polls as hung up.
    pollfd p{c.fd, 0, 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & POLLHUP)) ++closing;
  }
  return closing;
}

}  // namespace service
