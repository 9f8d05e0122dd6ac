/*
 * Turns one Notification into bytes appended to the caller's string, leaving what is already
 * there. append_record() picks the layout; for JSON it writes time, watch and path first, then the
 * members for an item or a folder, each bringing its own leading comma.
 */
#include "record_format.h"

#include <platform/control.h>

#include <cstdio>

#include "event_kinds.h"
#include "text_escape.h"

namespace dirsentry_cli {

void append_utc_time(std::string &out, const timespec &time) {
  tm utc{};
  gmtime_r(&time.tv_sec, &utc);
  char text[40];
  // Nanoseconds are cut, not rounded, to six digits: 1999 ns prints as .000001Z.
  int length = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ",
                             utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                             utc.tm_min, utc.tm_sec, static_cast<long>(time.tv_nsec / 1000));
  out.append(text, static_cast<size_t>(length));
}

namespace {

void append_json_member(std::string &out, const char *name, std::string_view value) {
  out += ",\"";
  out += name;
  out += "\":";
  append_json_string(out, value);
  if (is_valid_utf8(value)) return;
  out += ",\"";
  out += name;
  out += "_bytes\":\"";
  append_base64(out, value);
  out += '"';
}

void append_item_members(std::string &out, const Notification &n) {
  out += ",\"kinds\":[";
  // The separator closes one JSON string and opens the next, so only the outermost quotes remain
  // to be added, and none when there are no kinds.
  std::string kinds = kind_names(n.flags, "\",\"");
  if (!kinds.empty()) out += '"' + kinds + '"';
  out += ']';
  if (const char *type = item_type(n.flags); *type != '\0') {
    out += ",\"type\":\"";
    out += type;
    out += '"';
  }
  out += ",\"id\":" + std::to_string(n.id);
}

// Folder records name only what is more than a change in the folder.
void append_signal_members(std::string &out, uint32_t flags) {
  // Shifting the top bit out leaves zero, which ends the loop. With flags 0x9, bit 0 lies in the
  // 0xe7 mask and gives a member, while bit 3 does not and is skipped.
  for (uint32_t bit = 1; bit != 0; bit <<= 1) {
    if ((bit & kFolderSignalFlags & flags) == 0) continue;
    out += ",\"";
    out += kind_names(bit, "");
    out += "\":true";
  }
}

}  // namespace

void append_record(std::string &out, OutputFormat format, const Notification &n) {
  switch (format) {
    case OutputFormat::kPlain:
      if (n.item) out += kind_names(n.flags, ",") + ' ';
      append_plain_escaped(out, n.path);
      out += '\n';
      break;
    case OutputFormat::kNull:
      // Kind names hold no space, so the first space ends them.
      if (n.item) out += kind_names(n.flags, ",") + ' ';
      out.append(n.path);
      // A path cannot contain NUL, so this byte ends the record unambiguously even when the raw
      // path holds newlines.
      out += '\0';
      break;
    case OutputFormat::kJson:
      out += "{\"time\":\"";
      append_utc_time(out, n.time);
      out += '"';
      append_json_member(out, "watch", n.watch);
      append_json_member(out, "path", n.path);
      if (n.item)
        append_item_members(out, n);
      else
        append_signal_members(out, n.flags);
      if (n.flags & kPlatformEventFlagReconstructed) out += ",\"reconstructed\":true";
      out += "}\n";
      break;
  }
}

}  // namespace dirsentry_cli
