/*
 * Passes a backend's folder, item and rename reports on to the stream's gathering. Changes made by
 * this process are dropped first if the stream was created to ignore them, and the rest carry the
 * flags own_flags gives for their origin. Nothing is stored here.
 */
#include "stream_root.h"

using namespace platform::fsevents;

void fs_event_stream::RootSink::folder_changed(std::string_view folder, bool by_this_process) {
  if (ignored(by_this_process)) return;
  // Only folder reports are tested for exclusion here; item and rename reports hand the whole
  // root, exclusions included, to the gathering.
  if (!root_.excluded.empty() && is_excluded(root_.excluded, folder)) return;
  stream_.gathering_.folder_changed(root_.prefix, folder, stream_.own_flags(by_this_process));
}

void fs_event_stream::RootSink::item_changed(std::string_view folder, std::string_view name,
                                             FSEventStreamEventFlags flags, bool is_dir,
                                             bool by_this_process) {
  if (!ignored(by_this_process))
    stream_.gathering_.item_changed(root_, folder, name, flags | stream_.own_flags(by_this_process),
                                    is_dir);
}

void fs_event_stream::RootSink::item_renamed(std::string_view from_folder,
                                             std::string_view from_name, std::string_view to_folder,
                                             std::string_view to_name, bool is_dir,
                                             bool by_this_process) {
  if (!ignored(by_this_process))
    stream_.gathering_.item_renamed(root_, from_folder, from_name, to_folder, to_name, is_dir,
                                    stream_.own_flags(by_this_process));
}
