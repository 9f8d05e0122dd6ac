/*
 * Encodes and parses the bodies of requests and replies, and the length header that goes before
 * them. A body is a kind byte followed by fixed little-endian fields and length-prefixed strings,
 * so each encoder and its parser must agree on the order and width of every field. Parsers pull
 * fields through a Reader that remembers a failed read, and finish by asking whether everything
 * was consumed. Parsed requests own their paths, but parsed replies keep views into the body,
 * which must outlive them. ChangesFrame builds its body in place and fills in the count last.
 */
#include <journal_wire/journal_wire.h>

#include <cstring>

namespace journal_wire {
namespace {

// Little-endian fields, written and read one byte at a time so that the
// machine's order and alignment never matter.
void put(std::string &out, std::uint64_t value, int bytes) {
  // Lowest byte first: 0x1234 in 2 bytes goes out as 34 12. Bits above the given width are
  // dropped.
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// The same into bytes already there; the offset past them.
std::size_t put_at(char *out, std::size_t at, std::uint64_t value, int bytes) {
  // The caller must have made room for `bytes` bytes at `at`.
  for (int i = 0; i < bytes; ++i) out[at++] = static_cast<char>((value >> (8 * i)) & 0xff);
  return at;
}

// A cursor over a body. A read that asks for more than is left consumes nothing and clears ok_ for
// good, so a parser may ignore the result of a single read and ask at_end() once: it is true only
// if no read failed and no byte remains.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool get(std::uint64_t &value, int bytes) {
    if (bytes_.size() < static_cast<std::size_t>(bytes)) return fail();
    value = 0;
    // Through unsigned char first: where char is signed, a byte such as 0x81 would otherwise
    // extend its sign over the higher bits.
    for (int i = 0; i < bytes; ++i)
      value |= std::uint64_t{static_cast<unsigned char>(bytes_[i])} << (8 * i);
    bytes_.remove_prefix(static_cast<std::size_t>(bytes));
    return true;
  }
  bool take(std::size_t size, std::string_view &out) {
    if (bytes_.size() < size) return fail();
    // A view of the original bytes, not a copy; it lives as long as they do.
    out = bytes_.substr(0, size);
    bytes_.remove_prefix(size);
    return true;
  }
  bool at_end() const { return ok_ && bytes_.empty(); }
  bool ok() const { return ok_; }

 private:
  bool fail() {
    ok_ = false;
    return false;
  }
  std::string_view bytes_;
  bool ok_ = true;
};

// NUL is refused because a path passed on as a C string would end there and name another folder
// than the one checked.
bool valid_path(std::string_view path) {
  return !path.empty() && path.size() <= kMaxPath && path.front() == '/' &&
         path.find('\0') == std::string_view::npos;
}

void put_info(std::string &out, const JournalInfo &info) {
  put(out, info.latest_id, 8);
  put(out, info.complete_since, 8);
  out.append(reinterpret_cast<const char *>(info.uuid.data()), info.uuid.size());
}

bool get_info(Reader &in, JournalInfo &info) {
  std::string_view uuid;
  if (!in.get(info.latest_id, 8) || !in.get(info.complete_since, 8) ||
      !in.take(info.uuid.size(), uuid))
    return false;
  std::memcpy(info.uuid.data(), uuid.data(), info.uuid.size());
  return true;
}

// The bytes of a change besides its two strings: id, time, flags, folder length and name length,
// 26 in all. It must match what ChangesFrame::add writes and parse_reply reads.
constexpr std::size_t kChangeFixed = 8 + 8 + 4 + 4 + 2;

}  // namespace

std::size_t frame_length(const char header[kFrameHeader], std::size_t max) {
  std::size_t length = 0;
  for (std::size_t i = 0; i < kFrameHeader; ++i)
    length |= std::size_t{static_cast<unsigned char>(header[i])} << (8 * i);
  // Both an over-long length and a true 0 come back as 0, so callers have one value to refuse.
  // With a `max` of 65536, the header 00 00 01 00 gives 65536 and 01 00 01 00 gives 0.
  return length > max ? 0 : length;
}

void append_frame(std::string &out, std::string_view body) {
  put(out, body.size(), kFrameHeader);
  out.append(body);
}

std::string encode_request(const Request &request) {
  std::string out(1, static_cast<char>(request.kind));
  switch (request.kind) {
    case Kind::history:
      put(out, request.id, 8);
      put(out, request.paths.size(), 2);
      for (const std::string &path : request.paths) {
        put(out, path.size(), 2);
        out += path;
      }
      break;
    case Kind::id_before_time:
      // A time before the epoch is negative; it travels as its two's complement bits and
      // parse_request casts it back.
      put(out, static_cast<std::uint64_t>(request.time), 8);
      break;
    case Kind::purge:
      put(out, request.id, 8);
      break;
    // A state request is its kind byte alone.
    default:
      break;
  }
  return out;
}

bool parse_request(std::string_view body, Request &request, std::string &error) {
  Reader in(body);
  std::uint64_t kind = 0, value = 0;
  // Starts from defaults, so nothing of an earlier request, its paths above all, survives in a
  // reused object.
  request = Request();
  if (body.size() > kMaxRequest || !in.get(kind, 1)) {
    error = "empty or oversized request";
    return false;
  }
  request.kind = static_cast<Kind>(kind);
  switch (request.kind) {
    case Kind::state:
      break;
    case Kind::history: {
      std::uint64_t count = 0;
      // Leaves the switch with the reader marked failed, and the at_end() check below then reports
      // the request as malformed.
      if (!in.get(request.id, 8) || !in.get(count, 2)) break;
      if (count == 0 || count > kMaxPaths) {
        error = "a history request names 1 to " + std::to_string(kMaxPaths) + " folders";
        return false;
      }
      for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t size = 0;
        std::string_view path;
        // This break leaves only the loop; the failed read is again caught by at_end().
        if (!in.get(size, 2) || !in.take(size, path)) break;
        if (!valid_path(path)) {
          error = "a folder must be an absolute path of at most " + std::to_string(kMaxPath) +
                  " bytes without NUL";
          return false;
        }
        request.paths.emplace_back(path);
      }
      break;
    }
    case Kind::id_before_time:
      if (in.get(value, 8)) request.time = static_cast<std::int64_t>(value);
      break;
    case Kind::purge:
      in.get(request.id, 8);
      break;
    default:
      error = "unknown request";
      return false;
  }
  // Catches both a body cut short and one with bytes to spare: a state request of 2 bytes fails
  // here.
  if (!in.at_end()) {
    error = "malformed request";
    return false;
  }
  return true;
}

std::string encode_info(Kind kind, const JournalInfo &info, bool whole) {
  std::string out(1, static_cast<char>(kind));
  put_info(out, info);
  // The two kinds share the info and differ in their last byte, so parse_reply must read each by
  // its kind.
  if (kind == Kind::history_end) out.push_back(whole ? 1 : 0);
  if (kind == Kind::state_reply) out.push_back(static_cast<char>(info.start));
  return out;
}

std::string encode_id(std::uint64_t id) {
  std::string out(1, static_cast<char>(Kind::id_reply));
  put(out, id, 8);
  return out;
}

std::string encode_history_size(std::uint64_t count) {
  std::string out(1, static_cast<char>(Kind::history_size));
  put(out, count, 8);
  return out;
}

std::string encode_done() { return std::string(1, static_cast<char>(Kind::done)); }

std::string encode_error(ErrorCode code, std::string_view text) {
  std::string out(1, static_cast<char>(Kind::error));
  put(out, static_cast<std::uint16_t>(code), 2);
  // Cuts long text, which also keeps its size within the 2-byte field.
  text = text.substr(0, 1024);
  put(out, text.size(), 2);
  out.append(text);
  return out;
}

bool parse_reply(std::string_view body, Reply &reply) {
  Reader in(body);
  std::uint64_t kind = 0, value = 0;
  reply = Reply();
  if (body.size() > kMaxReply || !in.get(kind, 1)) return false;
  reply.kind = static_cast<Kind>(kind);
  switch (reply.kind) {
    case Kind::state_reply:
      // Services before the history's start was told end with the info.
      if (get_info(in, reply.info) && !in.at_end()) {
        if (!in.get(value, 1) ||
            value > static_cast<std::uint64_t>(HistoryStart::partly_reconstructed))
          return false;
        reply.info.start = static_cast<HistoryStart>(value);
      }
      break;
    case Kind::history_end:
      if (get_info(in, reply.info) && in.get(value, 1)) {
        // Any byte but 0 or 1 is refused rather than taken as true.
        if (value > 1) return false;
        reply.whole = value == 1;
      }
      break;
    case Kind::id_reply:
    case Kind::history_size:
      in.get(reply.id, 8);
      break;
    case Kind::done:
      break;
    case Kind::changes: {
      std::uint64_t count = 0;
      // Checked before reserve, so that a small frame cannot claim a huge count and make this
      // allocate for it. A 57-byte body can claim at most 57 / 26 = 2 changes, which is what fits
      // after its 5 leading bytes.
      if (!in.get(count, 4) || count > body.size() / kChangeFixed) return false;
      reply.changes.reserve(count);
      for (std::uint64_t i = 0; i < count; ++i) {
        WireChange c;
        std::uint64_t time = 0, flags = 0, folder_size = 0, name_size = 0;
        if (!in.get(c.id, 8) || !in.get(time, 8) || !in.get(flags, 4) || !in.get(folder_size, 4) ||
            !in.take(folder_size, c.folder) || !in.get(name_size, 2) || !in.take(name_size, c.name))
          return false;
        // A folder must be absolute and a name a single component, so that joining them cannot
        // lead into a deeper folder. An empty name passes.
        if (c.folder.empty() || c.folder.front() != '/' ||
            c.name.find('/') != std::string_view::npos)
          return false;
        c.time = static_cast<std::int64_t>(time);
        c.flags = static_cast<std::uint32_t>(flags);
        reply.changes.push_back(c);
      }
      break;
    }
    case Kind::error: {
      std::uint64_t code = 0, size = 0;
      if (in.get(code, 2) && in.get(size, 2) && in.take(size, reply.error_text))
        reply.error_code = static_cast<std::uint16_t>(code);
      break;
    }
    default:
      return false;
  }
  return in.at_end();
}

bool ChangesFrame::sendable(const WireChange &change) {
  // The name's length must fit its 2-byte field. The 5 bytes are the kind and the count, which
  // stand at the front of every frame.
  return change.name.size() <= 0xffff &&
         kChangeFixed + change.folder.size() + change.name.size() + 5 <= kMaxReply;
}

bool ChangesFrame::add(const WireChange &change) {
  const std::size_t size = kChangeFixed + change.folder.size() + change.name.size();
  // body_ already holds its 5 leading bytes, so this compares the whole frame with the limit. On
  // false nothing was changed, and the frame can be sent as it is.
  if (body_.size() + size > kMaxReply) return false;
  // Sized once and filled in place: this runs once per change of a history.
  std::size_t at = body_.size();
  body_.resize(at + size);
  // Taken after the resize, which may move the buffer. For folder "/a" and name "b" the change
  // takes 26 + 2 + 1 = 29 bytes, so the first one fills offsets 5 to 33.
  char *out = body_.data();
  at = put_at(out, at, change.id, 8);
  at = put_at(out, at, static_cast<std::uint64_t>(change.time), 8);
  at = put_at(out, at, change.flags, 4);
  at = put_at(out, at, change.folder.size(), 4);
  change.folder.copy(out + at, change.folder.size());
  // copy() does not advance `at`, so the folder's size is added here.
  at = put_at(out, at + change.folder.size(), change.name.size(), 2);
  change.name.copy(out + at, change.name.size());
  ++count_;
  return true;
}

const std::string &ChangesFrame::body() {
  // Writes the count over the four bytes that clear() set aside after the kind. Calling it again
  // is harmless, and needed if changes were added since.
  for (int i = 0; i < 4; ++i) body_[1 + i] = static_cast<char>((count_ >> (8 * i)) & 0xff);
  return body_;
}

void ChangesFrame::clear() {
  body_.assign(1, static_cast<char>(Kind::changes));
  // Holds the place of the count until body() fills it in.
  put(body_, 0, 4);
  count_ = 0;
}

}  // namespace journal_wire
