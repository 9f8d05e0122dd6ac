#include <kernel_records/fanotify_decoder.h>
#include <sys/fanotify.h>

#include <cstring>

namespace platform::fsevents {
namespace {

// Offsets in the fixed metadata (struct fanotify_event_metadata).
constexpr std::size_t kMetadataSize = 24;
constexpr std::size_t kEventLenAt = 0, kVersionAt = 4, kMetadataLenAt = 6, kMaskAt = 8, kFdAt = 16,
                      kPidAt = 20;
// An information record: a 4-byte header (type, pad, length); for handle
// records an 8-byte file system id and a file_handle (4-byte length, 4-byte
// type, bytes), and for named records a NUL-terminated name after it.
constexpr std::size_t kInfoHeaderSize = 4, kFsidSize = 8, kHandleHeaderSize = 8;

template <class T>
T load(std::string_view bytes, std::size_t at) {
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

bool valid_name(std::string_view name) {
  if (name.empty() || name == "..") return false;
  return name.find('/') == std::string_view::npos;
}

// One handle record, `body` being the bytes after its header.
bool decode_dir(std::string_view body, bool named, FanotifyDir &dir) {
  if (body.size() < kFsidSize + kHandleHeaderSize) return false;
  const auto handle_bytes = load<std::uint32_t>(body, kFsidSize);
  const std::size_t handle_end = kFsidSize + kHandleHeaderSize + std::size_t{handle_bytes};
  if (handle_bytes == 0 || handle_bytes > body.size() - kFsidSize - kHandleHeaderSize) return false;
  dir.key = body.substr(0, handle_end);
  dir.handle = body.substr(kFsidSize, handle_end - kFsidSize);
  if (!named) {
    dir.name = {};
    return true;
  }
  std::string_view rest = body.substr(handle_end);
  std::size_t nul = rest.find('\0');
  if (nul == std::string_view::npos) return false;
  dir.name = rest.substr(0, nul);
  return valid_name(dir.name);
}

bool decode_records(std::string_view records, FanotifyEvent &event) {
  bool have_dir = false, have_new = false, have_target = false;
  while (!records.empty()) {
    if (records.size() < kInfoHeaderSize) return false;
    const auto type = static_cast<std::uint8_t>(records[0]);
    const auto len = load<std::uint16_t>(records, 2);
    if (len < kInfoHeaderSize || len > records.size()) return false;
    std::string_view body = records.substr(kInfoHeaderSize, len - kInfoHeaderSize);
    records.remove_prefix(len);
    switch (type) {
      case FAN_EVENT_INFO_TYPE_DFID_NAME:
      case FAN_EVENT_INFO_TYPE_DFID:
      case FAN_EVENT_INFO_TYPE_OLD_DFID_NAME:
        if (have_dir || !decode_dir(body, type != FAN_EVENT_INFO_TYPE_DFID, event.dir))
          return false;
        have_dir = true;
        break;
      case FAN_EVENT_INFO_TYPE_NEW_DFID_NAME:
        if (have_new || !decode_dir(body, true, event.new_dir)) return false;
        have_new = true;
        break;
      case FAN_EVENT_INFO_TYPE_FID: {
        FanotifyDir object;
        if (have_target || !decode_dir(body, false, object)) return false;
        event.target = object.key;
        have_target = true;
        break;
      }
      default:
        break;  // a pidfd, an error count: not needed
    }
  }
  // Every event but an overflow names its directory, or at least its object
  // (a link count changed: no entry of a directory was); a rename names one
  // side or both.
  if (event.mask & FAN_Q_OVERFLOW) return true;
  if (event.mask & FAN_RENAME) return have_dir || have_new;
  return (have_dir || have_target) && !have_new;
}

}  // namespace

bool decode_fanotify(std::string_view bytes, std::vector<FanotifyEvent> &out) {
  while (!bytes.empty()) {
    if (bytes.size() < kMetadataSize) return false;
    const auto event_len = load<std::uint32_t>(bytes, kEventLenAt);
    const auto metadata_len = load<std::uint16_t>(bytes, kMetadataLenAt);
    if (static_cast<std::uint8_t>(bytes[kVersionAt]) != FANOTIFY_METADATA_VERSION ||
        metadata_len < kMetadataSize || event_len < metadata_len || event_len > bytes.size())
      return false;
    FanotifyEvent event;
    event.mask = load<std::uint64_t>(bytes, kMaskAt);
    event.fd = load<std::int32_t>(bytes, kFdAt);
    event.pid = load<std::int32_t>(bytes, kPidAt);
    const bool ok = decode_records(bytes.substr(metadata_len, event_len - metadata_len), event);
    if (!ok) {
      // Still hand back a descriptor the kernel opened, so it can be closed.
      if (event.fd >= 0) out.push_back({event.mask, event.fd, event.pid, {}, {}, {}});
      return false;
    }
    out.push_back(event);
    bytes.remove_prefix(event_len);
  }
  return true;
}

}  // namespace platform::fsevents
