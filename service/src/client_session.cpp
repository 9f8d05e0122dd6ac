#include "client_session.h"

#include <chrono>
#include <memory>
#include <unordered_map>

#include <journal_wire/frame_io.h>
#include <journal_wire/journal_wire.h>

#include "access_checker.h"
#include "journal_reader.h"

namespace service {
namespace {

using journal_wire::ErrorCode;
using journal_wire::FrameRead;
using journal_wire::Kind;
using journal_wire::read_frame;
using journal_wire::write_frame;
using std::chrono::milliseconds;

journal_wire::JournalInfo info_of(const JournalState &state) {
  journal_wire::JournalInfo info;
  info.latest_id = state.latest_id;
  info.complete_since = state.complete_since;
  info.uuid = state.uuid;
  return info;
}

bool below(std::string_view folder, std::string_view root) {
  if (root == "/") return true;
  return folder.starts_with(root) && (folder.size() == root.size() || folder[root.size()] == '/');
}

class Session {
 public:
  Session(int fd, const PeerCredentials &peer, const std::string &dir, const JournalWriter &writer,
          const SessionLimits &limits)
      : fd_(fd), peer_(peer), dir_(dir), writer_(writer), limits_(limits) {}

  void run();

 private:
  bool reply(const std::string &body) {
    return write_frame(fd_, body, milliseconds(limits_.write_ms));
  }
  bool fail(ErrorCode code, const std::string &text) {
    reply(journal_wire::encode_error(code, text));
    return false;
  }
  bool answer(const journal_wire::Request &request);
  bool history(const journal_wire::Request &request);
  bool allowed(const RecordedChange &c, const journal_wire::Request &request);

  const int fd_;
  const PeerCredentials &peer_;
  const std::string &dir_;
  const JournalWriter &writer_;
  const SessionLimits &limits_;
  std::unique_ptr<JournalReader> reader_;
  std::unique_ptr<AccessChecker> checker_;
  // Per history request: folder number -> whether it is sent.
  std::unordered_map<std::int64_t, bool> folders_;
};

void Session::run() {
  std::string body, error;
  for (;;) {
    switch (read_frame(fd_, journal_wire::kMaxRequest, milliseconds(limits_.idle_ms),
                       milliseconds(limits_.frame_ms), body)) {
      case FrameRead::frame:
        break;
      case FrameRead::malformed:
        fail(ErrorCode::malformed, "a frame's length must be 1 to 65536 bytes");
        return;
      case FrameRead::timed_out:
      case FrameRead::closed:
        return;
    }
    journal_wire::Request request;
    if (!journal_wire::parse_request(body, request, error)) {
      fail(ErrorCode::malformed, error);
      return;
    }
    if (!reader_) {
      reader_ = JournalReader::open(dir_, error);
      if (!reader_) {
        fail(ErrorCode::unavailable, "the journal cannot be read");
        return;
      }
    }
    if (!answer(request)) return;
  }
}

bool Session::answer(const journal_wire::Request &request) {
  JournalState state;
  switch (request.kind) {
    case Kind::state:
      if (!reader_->state(state)) return fail(ErrorCode::unavailable, "the journal cannot be read");
      return reply(journal_wire::encode_info(Kind::state_reply, info_of(state), false));
    case Kind::id_before_time:
      // Changes made before the request but not yet read from the kernel would otherwise be
      // recorded after the id given, and reported again to a client that asks from it.
      writer_.catch_up();
      return reply(journal_wire::encode_id(reader_->last_id_before(request.time)));
    case Kind::purge:
      if (peer_.uid != 0) return fail(ErrorCode::not_permitted, "only root may purge history");
      if (!writer_.purge_through(request.id))
        return fail(ErrorCode::unavailable, "the journal cannot be written");
      return reply(journal_wire::encode_done());
    case Kind::history:
      return history(request);
    default:
      return fail(ErrorCode::malformed, "not a request");
  }
}

bool Session::allowed(const RecordedChange &c, const journal_wire::Request &request) {
  auto [it, fresh] = folders_.try_emplace(c.folder_id, false);
  if (!fresh) return it->second;
  bool wanted = false;
  for (const std::string &root : request.paths) wanted = wanted || below(c.folder, root);
  // Root reads everything; anyone else only what they could list themselves.
  it->second = wanted && (peer_.uid == 0 || checker_->can_list(c.folder));
  return it->second;
}

bool Session::history(const journal_wire::Request &request) {
  std::string error;
  if (peer_.uid != 0 && !checker_) {
    checker_ = AccessChecker::start(peer_, error);
    if (!checker_) return fail(ErrorCode::busy, "no permission checker: " + error);
  }
  writer_.catch_up();
  // A gap still being scanned is waited for, then answered as it stands.
  if (writer_.await_catch_up) writer_.await_catch_up(request.id, limits_.catch_up_ms);
  folders_.clear();
  journal_wire::ChangesFrame frame;
  bool sent_all = true, whole = true;
  JournalState state;
  const auto size = [&](std::uint64_t count) {
    sent_all = reply(journal_wire::encode_history_size(count));
    return sent_all;
  };
  const bool read = reader_->history(request.id, state, size, [&](const RecordedChange &c) {
    if (!allowed(c, request)) return true;
    const journal_wire::WireChange change{c.id, c.time_ns, c.flags, c.folder, c.name};
    if (!journal_wire::ChangesFrame::sendable(change)) {
      whole = false;  // the client must look for itself
      return true;
    }
    if (!frame.add(change)) {
      sent_all = reply(frame.body());
      frame.clear();
      if (!sent_all) return false;
      frame.add(change);
    }
    return true;
  });
  if (!sent_all) return false;
  if (!read) return fail(ErrorCode::unavailable, "the journal cannot be read");
  if (frame.count() > 0 && !reply(frame.body())) return false;
  whole = whole && writer_.recording() &&
          (request.id >= state.complete_since ||
           gaps_reconstructed_for(reader_->gaps(), request.paths));
  return reply(journal_wire::encode_info(Kind::history_end, info_of(state), whole));
}

}  // namespace

void serve_client(int fd, const PeerCredentials &peer, const std::string &journal_dir,
                  const JournalWriter &writer, const SessionLimits &limits) {
  Session(fd, peer, journal_dir, writer, limits).run();
}

}  // namespace service
