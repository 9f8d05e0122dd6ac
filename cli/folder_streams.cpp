#include "folder_streams.h"

#include <platform/control.h>
#include <unistd.h>

#include <cstdlib>
#include <type_traits>

#include "host_folder.h"
#include "path_filter.h"
#include "text_escape.h"
#include "unwatched_report.h"

namespace dirsentry_cli {
namespace {

// As the plug-in's streams: the first change after a quiet spell at once,
// later ones gathered for this long; the root followed when it moves away
// and comes back.
constexpr CFTimeInterval kLatency = 0.3;
constexpr FSEventStreamCreateFlags kCreateFlags =
    kFSEventStreamCreateFlagNoDefer | kFSEventStreamCreateFlagWatchRoot;
constexpr FSEventStreamCreateFlags kItemFlags = kFSEventStreamCreateFlagFileEvents;
// Prompt streams gather only what comes together, and never hold back the
// last change of a burst for long.
constexpr CFTimeInterval kPromptLatency = 0.01;
// The running command's own changes are left out (platform_set_own_process_group).
constexpr FSEventStreamCreateFlags kPromptFlags =
    kFSEventStreamCreateFlagWatchRoot | kFSEventStreamCreateFlagIgnoreSelf;

// The texts as an array of platform strings, for `use`.
template <typename Use>
void with_string_array(const std::vector<std::string> &texts, Use use) {
  if (texts.empty()) return;
  std::vector<const void *> values;
  for (const std::string &text : texts)
    if (CFStringRef s =
            CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8))
      values.push_back(s);
  CFArrayRef array = CFArrayCreate(kCFAllocatorDefault, values.data(),
                                   static_cast<CFIndex>(values.size()), nullptr);
  if (array) {
    use(array);
    CFRelease(array);
  }
  for (const void *value : values) CFRelease(value);
}

// Leaves the excluded folders of a tree unwatched: names at any depth
// ("**/node_modules") wherever they lie, and the folders other patterns
// match. The output is filtered as well, so a platform that cannot take
// them loses nothing.
void exclude_folders(FSEventStreamRef stream, const std::string &folder,
                     const std::vector<GlobPattern> &excludes) {
  std::vector<std::string> names;
  for (const GlobPattern &glob : excludes)
    if (!glob.any_depth_name().empty()) names.push_back(glob.any_depth_name());
  with_string_array(names,
                    [&](CFArrayRef array) { platform_stream_exclude_folder_names(stream, array); });
  with_string_array(excluded_folders(folder, excludes, kFSEventStreamMaxExclusionPaths),
                    [&](CFArrayRef array) { FSEventStreamSetExclusionPaths(stream, array); });
}

struct StreamReleaser {
  void operator()(FSEventStreamRef stream) const {
    FSEventStreamStop(stream);
    FSEventStreamInvalidate(stream);
    FSEventStreamRelease(stream);
  }
};

}  // namespace

struct FolderStreams::Folder {
  FolderStreams *owner;
  std::string path;  // absolute, ends with "/"
  std::unique_ptr<std::remove_pointer_t<FSEventStreamRef>, StreamReleaser> stream;
};

FolderStreams::FolderStreams(ChangeFn on_change) : on_change_(std::move(on_change)) {
  std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
  if (cwd) current_folder_ = cwd.get();
}

FolderStreams::~FolderStreams() = default;

std::optional<Failure> FolderStreams::add(const std::string &operand, bool file,
                                          const StreamSettings &settings) {
  auto refused = [&](ExitStatus status, const std::string &why) {
    return Failure{status, "cannot watch " + quoted(operand) + ": " + why};
  };
  // A file operand: the host resolves the folder holding it, the name stays.
  std::string folder_operand = operand, file_name;
  if (file) {
    const std::size_t slash = operand.find_last_of('/');
    file_name = operand.substr(slash == std::string::npos ? 0 : slash + 1);
    folder_operand = slash == std::string::npos ? "." : slash == 0 ? "/" : operand.substr(0, slash);
  }
  // The host would ask for the current folder once per operand.
  if (folder_operand.front() != '/' && !current_folder_.empty())
    folder_operand = current_folder_ + "/" + folder_operand;
  HostFolder host_folder;
  if (host_err err = resolve_host_folder(folder_operand, host_folder)) {
    ExitStatus status = err == HOST_ERR_NOT_FOUND ? kExitNoSuchFolder
                        : err == HOST_ERR_INVALID ? kExitNotAFolder
                                                  : kExitCannotWatch;
    return refused(status, host_error_text(err));
  }
  // Platform strings hold only UTF-8.
  if (!is_valid_utf8(host_folder.path))
    return refused(kExitCannotWatch,
                   "its path is not UTF-8, so the platform cannot report changes in it");
  auto folder = std::make_unique<Folder>();
  folder->owner = this;
  folder->path = host_folder.path + file_name;
  CFStringRef path =
      CFStringCreateWithCString(kCFAllocatorDefault, folder->path.c_str(), kCFStringEncodingUTF8);
  const void *values[] = {path};
  CFArrayRef paths = path ? CFArrayCreate(kCFAllocatorDefault, values, 1, nullptr) : nullptr;
  FSEventStreamContext context{0, folder.get(), nullptr, nullptr, nullptr};
  FSEventStreamCreateFlags flags = settings.prompt ? kPromptFlags : kCreateFlags;
  if (settings.items) flags |= kItemFlags;
  FSEventStreamRef stream =
      paths
          ? FSEventStreamCreate(kCFAllocatorDefault, &FolderStreams::on_events, &context, paths,
                                settings.since, settings.prompt ? kPromptLatency : kLatency, flags)
          : nullptr;
  if (paths) CFRelease(paths);
  if (path) CFRelease(path);
  if (!stream) return refused(kExitCannotWatch, "the platform made no event stream for it");
  folder->stream.reset(stream);
  if (!settings.whole_tree) platform_stream_set_single_folder(stream, true);
  // Each batch's own kinds, not the items' accumulated history.
  if (settings.items) platform_stream_set_flags_per_delivery(stream, true);
  if (settings.whole_tree && settings.excludes)
    exclude_folders(stream, folder->path, *settings.excludes);
  FSEventStreamScheduleWithRunLoop(stream, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
  if (!FSEventStreamStart(stream))
    return refused(kExitCannotWatch, unwatched_reason(first_unwatched_cause(stream), 1, nullptr));
  folders_.push_back(std::move(folder));
  return std::nullopt;
}

std::vector<ConstFSEventStreamRef> FolderStreams::platform_streams() const {
  std::vector<ConstFSEventStreamRef> streams;
  for (const auto &folder : folders_) streams.push_back(folder->stream.get());
  return streams;
}

void FolderStreams::on_events(ConstFSEventStreamRef, void *info, size_t count, void *paths,
                              const FSEventStreamEventFlags flags[],
                              const FSEventStreamEventId ids[]) {
  auto *folder = static_cast<Folder *>(info);
  char **names = static_cast<char **>(paths);
  for (size_t i = 0; i < count; ++i)
    folder->owner->on_change_(FolderChange{folder->path, names[i], flags[i], ids[i]});
}

}  // namespace dirsentry_cli
