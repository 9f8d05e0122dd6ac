// A stream's root: where it is, what is left out, its backend, and the sink
// through which the backend's reports reach the stream's gathering.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "backend.h"
#include "gathering.h"
#include "stream.h"
#include "unwatched_count.h"

// Holds plain references to the stream and the root, so both must stay in place for as long as a
// backend can report here.
class fs_event_stream::RootSink final : public platform::fsevents::RootBackendSink {
 public:
  RootSink(fs_event_stream &stream, const platform::fsevents::RootPaths &root)
      : stream_(stream), root_(root) {}

  void folder_changed(std::string_view folder, bool by_this_process) override;
  void item_changed(std::string_view folder, std::string_view name, FSEventStreamEventFlags flags,
                    bool is_dir, bool by_this_process) override;
  void item_renamed(std::string_view from_folder, std::string_view from_name,
                    std::string_view to_folder, std::string_view to_name, bool is_dir,
                    bool by_this_process) override;
  void events_lost(std::string_view folder, platform::fsevents::Drop cause) override {
    stream_.gathering_.note(root_.prefix, folder, lost(cause));
  }
  void file_events_lost(platform::fsevents::Drop cause) override {
    stream_.gathering_.file_root_lost(root_, lost(cause));
  }
  void root_changed() override {
    stream_.gathering_.note(root_.prefix, "", kFSEventStreamEventFlagRootChanged);
  }
  // Counted by cause for the host, then reported as a user-side drop: changes below an unwatched
  // folder go unseen, so the client is told to scan it.
  void folder_unwatched(std::string_view folder, int error) override {
    stream_.unwatched_.add(platform::fsevents::unwatched_cause(error));
    events_lost(folder, platform::fsevents::Drop::user);
  }
  void file_unwatched(int error) override {
    stream_.unwatched_.add(platform::fsevents::unwatched_cause(error));
    file_events_lost(platform::fsevents::Drop::user);
  }
  void mount_changed(std::string_view folder, bool mounted) override {
    stream_.gathering_.note(
        root_.prefix, folder,
        mounted ? kFSEventStreamEventFlagMount : kFSEventStreamEventFlagUnmount);
  }
  std::uint64_t batch_epoch() const override { return stream_.gathering_.epoch(); }
  void crawl_due() override { platform::fsevents::service_wake(stream_); }

 private:
  // Both causes ask for a rescan and differ in the second flag only: Drop::kernel adds
  // KernelDropped, anything else UserDropped.
  static FSEventStreamEventFlags lost(platform::fsevents::Drop cause) {
    return kFSEventStreamEventFlagMustScanSubDirs |
           (cause == platform::fsevents::Drop::kernel ? kFSEventStreamEventFlagKernelDropped
                                                      : kFSEventStreamEventFlagUserDropped);
  }
  bool ignored(bool by_this_process) const {
    return by_this_process && (stream_.flags_ & kFSEventStreamCreateFlagIgnoreSelf);
  }

  fs_event_stream &stream_;
  const platform::fsevents::RootPaths &root_;
};

// The base is built before the sink, which keeps a reference to it, so a Root must never be moved
// or copied. The prefix is the path with a slash added, except for the root folder: "/a" gives
// "/a/", while "/" stays "/". Members are destroyed in reverse order, so the backend goes before
// the sink; keep it declared last.
struct fs_event_stream::Root : platform::fsevents::RootPaths {
  Root(fs_event_stream &stream, std::string p)
      : RootPaths{p, p.size() > 1 ? p + "/" : p, {}}, sink(stream, *this) {}
  std::string resolved;  // through symbolic links, as the mount table names it
  RootSink sink;
  std::unique_ptr<platform::fsevents::Backend> backend;
};
