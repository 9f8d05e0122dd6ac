// A client of the journal service: one connection, one request at a time.
#pragma once

#include <journal_wire/journal_wire.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace journal_wire {

constexpr const char *kSocketVariable = "DIRSENTRY_SOCKET";
constexpr const char *kDefaultSocket = "/run/dirsentry/journal.sock";

// $DIRSENTRY_SOCKET, or the default.
std::string socket_path();

class Client {
 public:
  Client() = default;
  ~Client();
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  // False with `error` set when no service answers at `path`.
  bool connect(const std::string &path, std::string &error);
  // The connection's socket (-1 before connect): another thread ends the
  // request under way by shutting it down (shutdown(2)), which its waits see.
  int descriptor() const { return fd_; }

  bool state(JournalInfo &info, std::string &error);
  bool last_id_before(std::int64_t time_ns, std::uint64_t &id, std::string &error);
  bool purge_through(std::uint64_t id, std::string &error);
  // Every change after `since` in folders at or below `paths` that this
  // process may list, oldest first; then what the history covered, and
  // whether it reached back to `since`.
  // `size`, when given, hears first how many changes there are at most.
  bool history(std::uint64_t since, const std::vector<std::string> &paths,
               const std::function<void(const WireChange &)> &change, JournalInfo &info,
               bool &whole, std::string &error,
               const std::function<void(std::uint64_t)> &size = {});

 private:
  bool send(const Request &request, std::string &error);
  bool receive(Reply &reply, std::string &error);
  int fd_ = -1;
  std::string body_;
};

}  // namespace journal_wire
