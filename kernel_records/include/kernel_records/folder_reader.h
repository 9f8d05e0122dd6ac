// Opening and listing folders for the crawl, without following symbolic
// links below the root and without a stat per entry.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

namespace platform::fsevents {

// Opens `path` (absolute, of any length) as a folder for reading. Symbolic
// links are followed only in the first `follow_prefix` bytes of the path
// (the root as the client named it). -1 with errno set on failure.
int open_folder(std::string_view path, std::size_t follow_prefix);

// Calls f(name) for each subfolder entry of the open folder `fd`, symbolic
// links excluded, reading the entries through `buffer`. The entry type comes
// from the directory entry; only a file system that leaves it unknown costs a
// stat. False on a read error (errno).
template <class F>
bool for_each_subfolder(int fd, std::span<char> buffer, F &&f);
// Calls f(name, is_folder) for every entry of the open folder `fd` but "."
// and "..": a symbolic link is not a folder.
template <class F>
bool for_each_entry(int fd, std::span<char> buffer, F &&f);
// Room for the entries of one read. Left unwritten until read into: the
// kernel writes only what a folder holds, and untouched pages of the buffer
// are never resident.
constexpr std::size_t kFolderReadSize = 64 * 1024;
inline std::unique_ptr<char[]> folder_read_buffer() {
  return std::make_unique_for_overwrite<char[]>(kFolderReadSize);
}
// The same with a buffer of its own.
template <class F>
bool for_each_subfolder(int fd, F &&f) {
  std::unique_ptr<char[]> buffer = folder_read_buffer();
  return for_each_subfolder(fd, {buffer.get(), kFolderReadSize}, std::forward<F>(f));
}

template <class F>
bool for_each_entry(int fd, F &&f) {
  std::unique_ptr<char[]> buffer = folder_read_buffer();
  return for_each_entry(fd, {buffer.get(), kFolderReadSize}, std::forward<F>(f));
}

}  // namespace platform::fsevents

#include "folder_reader_impl.h"
