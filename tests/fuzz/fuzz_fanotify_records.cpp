// The fanotify record decoder on bytes no kernel would write: any metadata
// and information record lengths, handles and names of any bytes, buffers
// cut anywhere. The input is copied into a buffer of exactly its size, so a
// read past the end is caught; every view handed back must lie inside it,
// and every name must be an entry's.
#include <kernel_records/fanotify_decoder.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

using platform::fsevents::FanotifyDir;
using platform::fsevents::FanotifyEvent;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_inside(std::string_view view, std::string_view bytes) {
  if (view.empty()) return;
  check(view.data() >= bytes.data() && view.data() + view.size() <= bytes.data() + bytes.size());
}

void check_dir(const FanotifyDir &dir, std::string_view bytes) {
  check_inside(dir.key, bytes);
  check_inside(dir.handle, bytes);
  check_inside(dir.name, bytes);
  check(dir.name.find('/') == std::string_view::npos || dir.name.empty());
  check(dir.name.find('\0') == std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::vector<char> buffer(data, data + size);
  const std::string_view bytes(buffer.data(), buffer.size());
  std::vector<FanotifyEvent> events;
  platform::fsevents::decode_fanotify(bytes, events);
  for (const FanotifyEvent &e : events) {
    check_dir(e.dir, bytes);
    check_dir(e.new_dir, bytes);
  }
  // Decoding appends: a second pass over the same bytes gives the same events.
  const std::size_t first = events.size();
  platform::fsevents::decode_fanotify(bytes, events);
  check(events.size() == 2 * first);
  for (std::size_t i = 0; i < first; ++i)
    check(events[i].mask == events[first + i].mask && events[i].pid == events[first + i].pid &&
          events[i].dir.key == events[first + i].dir.key &&
          events[i].dir.name == events[first + i].dir.name);
  return 0;
}
