// Byte-exact renderings of file-system paths, whatever bytes they hold.
#pragma once

#include <string>
#include <string_view>

namespace dirsentry_cli {

// One line per path: a backslash becomes \\, newline \n, carriage return \r,
// tab \t, any other control byte (below 0x20, and 0x7f) \xHH; every other
// byte, including those that are not UTF-8, is kept as it is.
void append_plain_escaped(std::string &out, std::string_view bytes);

// For messages on standard error: as plain output, and each byte that is
// not part of a valid UTF-8 sequence as \xHH too, so that a message is one
// line of valid text whatever the names in it hold.
void append_message_escaped(std::string &out, std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// A JSON string literal, quotes included. Valid UTF-8 is kept as it is; each
// byte that is not part of a valid sequence becomes U+FFFD, so the literal is
// always valid JSON but loses those bytes (see append_base64).
void append_json_string(std::string &out, std::string_view bytes);

// Standard base64 (RFC 4648, with padding) of the raw bytes.
void append_base64(std::string &out, std::string_view bytes);

}  // namespace dirsentry_cli
