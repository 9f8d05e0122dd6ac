// dirsentryd run for real by a test, on a journal and socket of its own,
// and the history it gives, read as a client reads it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <journal_wire/journal_client.h>

class JournalDaemon {
 public:
  // The journal goes to `folder`/journal, the socket to `folder`/sock. It
  // keeps the file system of `folder`/kept (made by start()), so a catch-up
  // scan after a restart covers that tree alone: a test's folders elsewhere
  // keep the gap. A --config in `extra_args` replaces that.
  explicit JournalDaemon(const std::string &folder, std::vector<std::string> extra_args = {});
  ~JournalDaemon();
  JournalDaemon(const JournalDaemon &) = delete;
  JournalDaemon &operator=(const JournalDaemon &) = delete;

  // Starts it and waits until it answers; false (with its messages in
  // `log()`) when it does not.
  bool start();
  void kill_hard();
  // SIGTERM; its exit status, or -1.
  int stop();

  pid_t pid() const { return pid_; }
  const std::string &journal() const { return journal_; }
  const std::string &socket() const { return socket_; }
  std::string kept() const { return folder_ + "/kept"; }
  std::string log() const;

 private:
  std::string folder_, journal_, socket_, log_;
  std::vector<std::string> extra_;
  pid_t pid_ = -1;
};

struct HistoryEntry {
  std::uint64_t id;
  std::string folder, name;
  std::uint32_t flags;
};

struct History {
  bool ok = false;
  std::string error;
  std::vector<HistoryEntry> changes;
  journal_wire::JournalInfo info;
  bool whole = false;
  // The entries for `folder`/`name`.
  std::vector<HistoryEntry> of(const std::string &folder, const std::string &name) const;
};

History read_history(const std::string &socket, std::uint64_t since,
                     const std::vector<std::string> &paths);
journal_wire::JournalInfo journal_state(const std::string &socket);

// Reads the history until `done` holds for it; false after the hang guard.
bool wait_for_history(const std::string &socket, std::uint64_t since,
                      const std::vector<std::string> &paths,
                      const std::function<bool(const History &)> &done, double seconds = 20);
