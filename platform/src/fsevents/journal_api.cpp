// The C entry points that ask the journal service about its history.
#include <platform/FSEvents.h>

#include <cmath>
#include <cstring>

#include <journal_wire/journal_client.h>

#include "../export.h"

namespace {

// Seconds between the Unix epoch and 2001-01-01, where absolute times count from.
constexpr double kAbsoluteTimeEpoch = 978307200.0;

}  // namespace

extern "C" {

PLATFORM_EXPORT FSEventStreamEventId
FSEventsGetLastEventIdForDeviceBeforeTime(dev_t, CFAbsoluteTime time) {
  const double ns = (time + kAbsoluteTimeEpoch) * 1e9;
  if (!std::isfinite(ns) || ns <= 1) return 0;
  // Past the ids' range: every id so far is before it.
  const auto when = ns >= 9.2e18 ? INT64_MAX : static_cast<std::int64_t>(ns);
  journal_wire::Client client;
  std::string error;
  std::uint64_t id = 0;
  if (client.connect(journal_wire::socket_path(), error) && client.last_id_before(when, id, error))
    return id;
  // Without the journal, from the clock: ids are its microseconds.
  return static_cast<FSEventStreamEventId>(when / 1000 - 1);
}

PLATFORM_EXPORT CFUUIDRef FSEventsCopyUUIDForDevice(dev_t) {
  journal_wire::Client client;
  journal_wire::JournalInfo info;
  std::string error;
  if (!client.connect(journal_wire::socket_path(), error) || !client.state(info, error))
    return nullptr;
  CFUUIDBytes bytes;
  static_assert(sizeof bytes == sizeof info.uuid);
  std::memcpy(&bytes, info.uuid.data(), sizeof bytes);
  return CFUUIDCreateFromUUIDBytes(nullptr, bytes);
}

PLATFORM_EXPORT Boolean FSEventsPurgeEventsForDeviceUpToEventId(dev_t,
                                                                FSEventStreamEventId eventId) {
  journal_wire::Client client;
  std::string error;
  return client.connect(journal_wire::socket_path(), error) && client.purge_through(eventId, error);
}

}  // extern "C"
