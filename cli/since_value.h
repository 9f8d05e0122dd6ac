// The value of --since: an event id, or a time turned into the last id
// recorded before it.
#pragma once

#include <platform/FSEvents.h>

#include <optional>
#include <string>

namespace dirsentry_cli {

// A number is an event id (as --latest-id prints); a time is
// "YYYY-MM-DDTHH:MM:SS" in local time, the same with "Z" for UTC, or
// "@SECONDS" since the Unix epoch. Nothing for anything else.
std::optional<FSEventStreamEventId> parse_since(const std::string &text);

}  // namespace dirsentry_cli
