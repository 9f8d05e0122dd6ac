// The journal socket's messages on bytes any peer could send: requests as
// the service parses them, replies as a client parses them. The input is
// copied into a buffer of exactly its size, so a read past the end is
// caught; every view handed back must lie inside it, and what parses must
// come out the same when encoded again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <journal_wire/journal_wire.h>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_inside(std::string_view view, std::string_view bytes) {
  if (view.empty()) return;
  check(view.data() >= bytes.data() && view.data() + view.size() <= bytes.data() + bytes.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::vector<char> buffer(data, data + size);
  const std::string_view bytes(buffer.data(), buffer.size());

  if (bytes.size() >= journal_wire::kFrameHeader) {
    const std::size_t length = journal_wire::frame_length(bytes.data(), journal_wire::kMaxRequest);
    check(length <= journal_wire::kMaxRequest);
  }

  journal_wire::Request request;
  std::string error;
  if (journal_wire::parse_request(bytes, request, error)) {
    check(request.paths.size() <= journal_wire::kMaxPaths);
    for (const std::string &p : request.paths)
      check(!p.empty() && p[0] == '/' && p.size() <= journal_wire::kMaxPath);
    check(journal_wire::encode_request(request) == bytes);
  } else {
    check(!error.empty());
  }

  journal_wire::Reply reply;
  if (journal_wire::parse_reply(bytes, reply)) {
    check_inside(reply.error_text, bytes);
    journal_wire::ChangesFrame frame;
    for (const journal_wire::WireChange &c : reply.changes) {
      check_inside(c.folder, bytes);
      check_inside(c.name, bytes);
      check(!c.folder.empty() && c.folder[0] == '/');
      check(frame.add(c));
    }
    if (reply.kind == journal_wire::Kind::changes) check(frame.body() == bytes);
  }
  return 0;
}
