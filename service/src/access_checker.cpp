#include "access_checker.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace service {
namespace {

constexpr int kChildSocket = 3;

// The forked child of a threaded process: system calls only, no allocation,
// until it exits. The raw calls change this one process's ids, with no
// library bookkeeping across threads that are not there.
[[noreturn]] void serve(int socket, const PeerCredentials &peer) {
  if (dup2(socket, kChildSocket) < 0 || syscall(SYS_close_range, kChildSocket + 1, ~0u, 0) != 0)
    _exit(1);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (syscall(SYS_setgroups, peer.groups.size(), peer.groups.data()) != 0 ||
      syscall(SYS_setresgid, peer.gid, peer.gid, peer.gid) != 0 ||
      syscall(SYS_setresuid, peer.uid, peer.uid, peer.uid) != 0 || geteuid() != peer.uid ||
      getegid() != peer.gid)
    _exit(1);
  // What the service had in memory stays out of the client's reach.
  prctl(PR_SET_DUMPABLE, 0);
  char path[PATH_MAX + 1];
  for (;;) {
    ssize_t n = recv(kChildSocket, path, PATH_MAX, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(0);
    path[n] = '\0';
    const char answer = access(path, R_OK | X_OK) == 0 ? 1 : 0;
    if (send(kChildSocket, &answer, 1, MSG_NOSIGNAL) != 1) _exit(0);
  }
}

}  // namespace

std::unique_ptr<AccessChecker> AccessChecker::start(const PeerCredentials &peer,
                                                    std::string &error) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    error = std::string("socketpair: ") + std::strerror(errno);
    return nullptr;
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(pair[0]);
    serve(pair[1], peer);
  }
  close(pair[1]);
  if (pid < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    close(pair[0]);
    return nullptr;
  }
  return std::unique_ptr<AccessChecker>(new AccessChecker(pair[0], pid));
}

AccessChecker::~AccessChecker() {
  close(socket_);  // the child ends when its socket does
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

bool AccessChecker::can_list(std::string_view folder) {
  // The kernel refuses longer paths anyway; a shorter one must hold no NUL.
  if (folder.empty() || folder.size() >= PATH_MAX || folder.find('\0') != std::string_view::npos)
    return false;
  if (send(socket_, folder.data(), folder.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(folder.size()))
    return false;
  char answer = 0;
  ssize_t n;
  while ((n = recv(socket_, &answer, 1, 0)) < 0 && errno == EINTR) {
  }
  return n == 1 && answer == 1;
}

}  // namespace service
