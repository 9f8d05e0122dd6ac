// Path texts in the two notations. The file-system notation is an absolute
// slash-separated path; the host notation puts the volume "Root:" before it
// ("Root:/home/me/Music", the root folder itself being "Root:/").
#pragma once

#include <host/interface.h>

#include <optional>
#include <string>
#include <string_view>

namespace host {

// The absolute, lexically canonical file-system path that `text` names:
// host notation, an absolute path or one relative to the current folder.
// Symbolic links are kept as written. Nothing when `text` is empty or the
// current folder is unknown.
std::optional<std::string> canonical_fs_path(std::string_view text);

std::string host_notation(std::string_view fs_path);

// "/" joins a folder and a name, without doubling the root's slash.
std::string join(std::string_view folder, std::string_view name);

// A name of one path component, short enough for a file-name buffer.
host_err check_name(std::string_view name);

// Copies text and its terminator into out[capacity]; too long leaves out empty.
host_err write_bounded(std::string_view text, char *out, std::size_t capacity);

}  // namespace host
