/*
 * Tries the text as an event id first and only then as a time, so a bare "2001" is an id and not a
 * year. A time becomes Unix seconds, is shifted to the 2001 epoch and goes to FSEvents for its id.
 * Unparsable text gives nothing at either stage.
 */
#include "since_value.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>

namespace dirsentry_cli {
namespace {

// Seconds between the Unix epoch and 2001-01-01, where absolute times count from.
constexpr double kAbsoluteTimeEpoch = 978307200.0;

std::optional<double> unix_seconds(const std::string &text) {
  if (text.size() > 1 && text[0] == '@') {
    errno = 0;
    char *end = nullptr;
    const double seconds = std::strtod(text.c_str() + 1, &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(seconds) || seconds < 0) return std::nullopt;
    return seconds;
  }
  std::tm parts{};
  const char *end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &parts);
  if (!end) return std::nullopt;
  const bool utc = end[0] == 'Z' && end[1] == '\0';
  if (!utc && end[0] != '\0') return std::nullopt;
  // Lets mktime work out whether daylight saving applies on that date; zero would mean standard
  // time.
  parts.tm_isdst = -1;
  const std::time_t when = utc ? timegm(&parts) : std::mktime(&parts);
  if (when == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<double>(when);
}

}  // namespace

std::optional<FSEventStreamEventId> parse_since(const std::string &text) {
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
    errno = 0;
    char *end = nullptr;
    // A number too large for the type sets errno to ERANGE, hence the reset before.
    const unsigned long long id = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return std::nullopt;
    return id;
  }
  const std::optional<double> seconds = unix_seconds(text);
  if (!seconds) return std::nullopt;
  // "@978307260" arrives here as 60.0, one minute into 2001.
  return FSEventsGetLastEventIdForDeviceBeforeTime(0, *seconds - kAbsoluteTimeEpoch);
}

}  // namespace dirsentry_cli
