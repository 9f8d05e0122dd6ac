// The journal socket's messages. Each is a frame: a 4-byte little-endian
// length, then that many bytes, the first of which says what it is. Every
// length is bounded and checked before anything is read, so that bytes from
// a peer, whatever they are, are never read past their end. Shared by the
// service and its clients; plain C++, no other dependency.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace journal_wire {

constexpr std::size_t kFrameHeader = 4;
constexpr std::size_t kMaxRequest = 64 * 1024;
constexpr std::size_t kMaxReply = 1024 * 1024;
constexpr std::size_t kMaxPaths = 64;
constexpr std::size_t kMaxPath = 4096;

enum class Kind : std::uint8_t {
  // Requests.
  state = 1,           // -> state_reply
  history = 2,         // since, paths -> changes..., history_end
  id_before_time = 3,  // time -> id_reply
  purge = 4,           // id (root only) -> done
  // Replies.
  state_reply = 0x81,
  changes = 0x82,
  history_end = 0x83,
  id_reply = 0x84,
  done = 0x85,
  history_size = 0x86,  // before a history's changes: how many there are at most
  error = 0xff,
};

using Uuid = std::array<std::uint8_t, 16>;

struct Request {
  Kind kind = Kind::state;
  std::uint64_t id = 0;            // history: since; purge: through
  std::int64_t time = 0;           // id_before_time: nanoseconds since the epoch
  std::vector<std::string> paths;  // history: absolute folders, each with what lies below it
};

// What took place where whole history begins (`complete_since`).
enum class HistoryStart : std::uint8_t {
  unknown = 0,               // a service that does not say
  journal_began = 1,         // nothing was recorded before it
  forgotten = 2,             // older history was pruned to bound the journal, or purged
  not_recorded = 3,          // the service was not recording, and nothing reconstructed that spell
  being_scanned = 4,         // a catch-up scan of that spell is under way
  partly_reconstructed = 5,  // a catch-up scan reconstructed that spell for some trees only
};

struct JournalInfo {
  std::uint64_t latest_id = 0;
  std::uint64_t complete_since = 0;
  Uuid uuid{};
  HistoryStart start = HistoryStart::unknown;  // state_reply only
};

struct WireChange {
  std::uint64_t id = 0;
  std::int64_t time = 0;
  std::uint32_t flags = 0;
  std::string_view folder, name;
};

struct Reply {
  Kind kind = Kind::error;
  JournalInfo info;                 // state_reply, history_end
  bool whole = false;               // history_end: history reached back to the since-id
  std::uint64_t id = 0;             // id_reply; history_size: the count
  std::vector<WireChange> changes;  // changes: views into the frame's bytes
  std::uint16_t error_code = 0;
  std::string_view error_text;
};

enum class ErrorCode : std::uint16_t {
  malformed = 1,
  not_permitted = 2,
  busy = 3,
  unavailable = 4,
};

// Frames: the body's length from a header, or 0 when it is over `max`
// (a body is never empty).
std::size_t frame_length(const char header[kFrameHeader], std::size_t max);
void append_frame(std::string &out, std::string_view body);

// Requests, built by clients and parsed by the service. Parsing is strict:
// false, with `error` saying why, for anything but a well-formed request.
std::string encode_request(const Request &request);
bool parse_request(std::string_view body, Request &request, std::string &error);

// Replies, built by the service and parsed by clients, as strictly.
std::string encode_info(Kind kind, const JournalInfo &info, bool whole);
std::string encode_id(std::uint64_t id);
std::string encode_history_size(std::uint64_t count);
std::string encode_done();
std::string encode_error(ErrorCode code, std::string_view text);
bool parse_reply(std::string_view body, Reply &reply);

// Gathers changes into frames of at most kMaxReply bytes.
class ChangesFrame {
 public:
  ChangesFrame() { clear(); }
  // Whether a change fits in a frame at all (a folder path of about a MiB does not).
  static bool sendable(const WireChange &change);
  // False when the change does not fit in this frame (send it, clear, add
  // again); a sendable change always fits in an empty one.
  bool add(const WireChange &change);
  std::size_t count() const { return count_; }
  // The finished body.
  const std::string &body();
  void clear();

 private:
  std::string body_;
  std::uint32_t count_ = 0;
};

}  // namespace journal_wire
