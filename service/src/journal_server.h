// The journal's Unix socket: anyone may connect; each connection is served
// on a thread of its own, so a slow or hostile client holds up no other.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client_session.h"

namespace service {

constexpr const char *kDefaultSocketPath = "/run/dirsentry/journal.sock";

struct ServerLimits {
  int connections = 128;
  int per_user = 16;
  SessionLimits session;
};

class JournalServer {
 public:
  JournalServer(std::string journal_dir, JournalWriter writer, ServerLimits limits = {});
  ~JournalServer();

  // Binds `path` (replacing a socket left by an earlier run, nothing else:
  // not a socket another service answers on) and starts accepting; false
  // with `error` set.
  bool listen(const std::string &path, std::string &error);
  // Ends every connection and waits for their threads.
  void stop();

 private:
  struct Connection {
    int fd;
    uid_t uid;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void accept_loop();
  void start_session(int fd);
  // Under mutex_: the sessions that are over are joined and let go of.
  void reap();
  // Under mutex_: the user's sessions whose client has closed its end, so
  // that they are about to end.
  int closing_sessions(uid_t uid) const;

  const std::string dir_;
  const JournalWriter writer_;
  const ServerLimits limits_;
  std::string path_;
  dev_t socket_dev_ = 0;
  ino_t socket_ino_ = 0;
  int listen_fd_ = -1, wake_fd_ = -1;
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable ended_;  // a session is over
  std::list<Connection> connections_;
  std::map<uid_t, int> per_user_;
};

}  // namespace service
