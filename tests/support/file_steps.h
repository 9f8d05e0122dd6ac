// File-system steps for tests that work at any depth, past the system's path
// limit: each walks from "/" one component at a time.
#pragma once

#include <string>

// Files are stamped from the kernel's coarse clock (finer when their times
// were just read), and a stream counts what is stamped at or after the coarse
// time it starts at as changed during its crawl. Returns once that clock
// reads past everything done before the call: a stream started after it has
// a quiet start.
void wait_for_file_clock_tick();
// Removes a file or a folder with everything below it, however deep, and
// folders locked against their owner too.
void remove_all(const std::string &path);
// Writes `text` to a file, making or truncating it.
void write_file(const std::string &path, const std::string &text);
// Makes `levels` nested folders of `name` below `top` with mkdirat, each
// opened from the one above, so that the chain may exceed the path limit.
// Returns the full path of the deepest.
std::string make_deep_chain(const std::string &top, const std::string &name, int levels);
// Makes `folder` (whose parent exists) with mkdirat relative to the parent
// found by walking from "/" one component at a time, for paths of any length.
void make_folder_at_any_depth(const std::string &folder);
