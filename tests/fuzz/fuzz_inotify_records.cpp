// The inotify record decoder on bytes no kernel would write: any length
// fields, names of any bytes, buffers cut anywhere. The input is copied into
// a buffer of exactly its size, so a read past the end is caught. Invariants:
// every record and name lies inside the buffer, records tile what was
// consumed, names are entries' names, and a well-formed prefix re-encoded
// decodes the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fsevents/linux/inotify_decoder.h"

using platform::fsevents::InotifyRecord;
using platform::fsevents::InotifyRecords;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::vector<InotifyRecord> walk(std::string_view bytes, bool *malformed, std::size_t *consumed) {
  InotifyRecords records(bytes);
  std::vector<InotifyRecord> out;
  for (InotifyRecord r; records.next(r);) out.push_back(r);
  // The walk stays stopped.
  InotifyRecord extra;
  check(!records.next(extra));
  *malformed = records.malformed();
  *consumed = records.consumed();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::vector<char> buffer(data, data + size);
  const std::string_view bytes(buffer.data(), buffer.size());
  bool malformed;
  std::size_t consumed;
  const std::vector<InotifyRecord> records = walk(bytes, &malformed, &consumed);
  check(consumed <= size);
  check(malformed == (consumed != size));
  std::size_t at = 0;
  std::string again;
  for (const InotifyRecord &r : records) {
    check(r.bytes.data() == buffer.data() + at);
    check(r.bytes.size() >= InotifyRecords::kHeaderSize);
    at += r.bytes.size();
    check(r.name.data() >= r.bytes.data() + InotifyRecords::kHeaderSize || r.name.empty());
    check(r.name.data() + r.name.size() <= r.bytes.data() + r.bytes.size());
    check(r.name.find('/') == std::string_view::npos);
    check(r.name.find('\0') == std::string_view::npos);
    check(r.name != "." && r.name != "..");
    again.append(r.bytes);
  }
  check(at == consumed);
  // The well-formed part alone decodes to the same records.
  bool malformed_again;
  std::size_t consumed_again;
  const std::vector<InotifyRecord> same = walk(again, &malformed_again, &consumed_again);
  check(!malformed_again && consumed_again == again.size() && same.size() == records.size());
  for (std::size_t i = 0; i < same.size(); ++i)
    check(same[i].wd == records[i].wd && same[i].mask == records[i].mask &&
          same[i].cookie == records[i].cookie && same[i].name == records[i].name);
  return 0;
}
