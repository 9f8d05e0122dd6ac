// Just enough JSON to read back the program's records: one flat object whose
// values are strings, or true (read as "true"). Independent of the program's own code.
#pragma once

#include <map>
#include <optional>
#include <string>

std::optional<std::map<std::string, std::string>> parse_flat_object(const std::string &text);
std::optional<std::string> decode_base64(const std::string &text);

// The exact bytes of a record's member: from "<name>_bytes" when present.
std::string exact_value(const std::map<std::string, std::string> &object, const std::string &name);
