/*
 * Turns each public call into one request frame and the reply frames that answer it. Every call
 * goes through send and then receive, which share the socket and the buffer body_; connect must
 * have succeeded first. Most requests take a single reply, while a history keeps receiving until
 * its end frame. A parsed reply holds views into body_, so its text and changes last only until
 * the next receive.
 */
#include <journal_wire/journal_client.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <journal_wire/frame_io.h>

namespace journal_wire {
namespace {

// The service answers at once or not at all; a history of millions of
// changes still comes frame by frame well within these.
constexpr std::chrono::milliseconds kReplyWait(30'000), kFrameWait(10'000);

}  // namespace

std::string socket_path() {
  const char *set = std::getenv(kSocketVariable);
  // A variable that is set but empty counts as unset.
  return set && *set ? set : kDefaultSocket;
}

Client::~Client() {
  if (fd_ >= 0) close(fd_);
}

bool Client::connect(const std::string &path, std::string &error) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly shorter than sun_path, so that at least one zero byte of the cleared address remains
  // to end the path.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    error = "socket path too long: " + path;
    return false;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
    // The message is built before close, which may overwrite errno.
    error = path + ": " + std::strerror(errno);
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

bool Client::send(const Request &request, std::string &error) {
  if (fd_ < 0 || !write_frame(fd_, encode_request(request), kFrameWait)) {
    error = "the journal service is gone";
    return false;
  }
  return true;
}

bool Client::receive(Reply &reply, std::string &error) {
  // Reusing body_ lets a long history run without a new buffer for each frame, but it invalidates
  // the views of the reply before.
  if (read_frame(fd_, kMaxReply, kReplyWait, kFrameWait, body_) != FrameRead::frame ||
      !parse_reply(body_, reply)) {
    error = "no answer, or a malformed one, from the journal service";
    return false;
  }
  // A well-formed error reply is a failure too. Its text is copied into `error`, as error_text is
  // only a view of body_.
  if (reply.kind == Kind::error) {
    error = "journal service: " + std::string(reply.error_text);
    return false;
  }
  return true;
}

bool Client::state(JournalInfo &info, std::string &error) {
  Reply reply;
  if (!send({Kind::state, 0, 0, {}}, error) || !receive(reply, error)) return false;
  // parse_reply accepts a reply of any known kind, so each caller checks that it got the one its
  // request calls for.
  if (reply.kind != Kind::state_reply) {
    error = "journal service: an answer to another question";
    return false;
  }
  info = reply.info;
  return true;
}

bool Client::last_id_before(std::int64_t time_ns, std::uint64_t &id, std::string &error) {
  Reply reply;
  if (!send({Kind::id_before_time, 0, time_ns, {}}, error) || !receive(reply, error)) return false;
  if (reply.kind != Kind::id_reply) {
    error = "journal service: an answer to another question";
    return false;
  }
  id = reply.id;
  return true;
}

bool Client::purge_through(std::uint64_t id, std::string &error) {
  Reply reply;
  if (!send({Kind::purge, id, 0, {}}, error) || !receive(reply, error)) return false;
  if (reply.kind != Kind::done) {
    error = "journal service: an answer to another question";
    return false;
  }
  return true;
}

bool Client::history(std::uint64_t since, const std::vector<std::string> &paths,
                     const std::function<void(const WireChange &)> &change, JournalInfo &info,
                     bool &whole, std::string &error,
                     const std::function<void(std::uint64_t)> &size) {
  // The reply is a run of frames. Changes reach the callback as they arrive, so it may have seen
  // some of them by the time this returns false; `info` and `whole` are set only on success.
  if (!send({Kind::history, since, 0, paths}, error)) return false;
  for (;;) {
    Reply reply;
    if (!receive(reply, error)) return false;
    if (reply.kind == Kind::history_end) {
      info = reply.info;
      whole = reply.whole;
      return true;
    }
    if (reply.kind == Kind::history_size) {
      // The count is an upper bound, for instance for sizing a progress display, and does not
      // decide when the loop ends.
      if (size) size(reply.id);
      continue;
    }
    if (reply.kind != Kind::changes) {
      error = "journal service: an answer to another question";
      return false;
    }
    // The views in `c` hold only during the callback, which must copy what it keeps and must not
    // make another request on this client, as that would overwrite body_.
    for (const WireChange &c : reply.changes) change(c);
  }
}

}  // namespace journal_wire
