/* Knobs and introspection of this platform layer that the desktop platform
 * it stands in for has no call for: what a host sets up, and what tests and
 * statistics read. */
#ifndef PLATFORM_CONTROL_H
#define PLATFORM_CONTROL_H

#include <platform/FSEvents.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The version CFOperatingSystemVersionGet reports; a negative major makes the
 * version unreadable. platform_reset_system_version restores the default. */
void platform_set_system_version(long major, long minor, long patch);
void platform_reset_system_version(void);

/* The main bundle's folder; null means there is no main bundle.
 * platform_reset_main_bundle restores the default taken from the executable. */
void platform_set_main_bundle_path(const char *path);
void platform_reset_main_bundle(void);

/* Streams created and not yet released. */
long platform_live_stream_count(void);
FSEventStreamCreateFlags platform_stream_create_flags(ConstFSEventStreamRef stream);
/* "inotify", "fanotify-filesystem" or "fanotify-marks"; null before start. */
const char *platform_stream_backend(ConstFSEventStreamRef stream);
/* Folders the stream watches now (a backend without per-folder watches
 * reports the folders it has seen). */
long platform_stream_watched_folders(ConstFSEventStreamRef stream);
/* True once the initial crawl is over and every folder present at start is watched. */
Boolean platform_stream_is_ready(ConstFSEventStreamRef stream);

/* Before FSEventStreamStart: the stream watches its folders themselves and
 * not what lies below them, at one kernel watch or mark per folder, and
 * reports only changes of their own entries. False for a null stream or one
 * already started. */
Boolean platform_stream_set_single_folder(FSEventStreamRef stream, Boolean single);

/* Before FSEventStreamStart, for a stream with
 * kFSEventStreamCreateFlagFileEvents: true makes each event's item flags
 * what happened to the item in that delivery alone, as a tool printing
 * batch by batch wants. By default they accumulate over the item's recent
 * history (up to 30 seconds since its last change, for the 4096 items
 * changed last), so that a file created in one delivery and renamed in the
 * next is reported Created | Renamed, as programs written for the desktop
 * platform expect. False for a null stream, one already started, or one
 * without file events. */
Boolean platform_stream_set_flags_per_delivery(FSEventStreamRef stream, Boolean per_delivery);

/* Leaves out every folder of the stream whose name is one of `names`
 * (CFStrings: one path component each, not "." or ".."), wherever it lies in
 * the tree, and all below it: no kernel watch or mark, no event. Beside
 * FSEventStreamSetExclusionPaths, for names such as "node_modules" that stand
 * in many places, and without its limit. False for a null stream, one
 * already started, or a name that is not one component. */
Boolean platform_stream_exclude_folder_names(FSEventStreamRef stream, CFArrayRef names);

/* In the flags of an event replayed from the journal service's history: the
 * change was not seen as it happened but found afterwards by the service's
 * catch-up scan of a spell it did not record (an item created or modified
 * then, or a folder to rescan whose removed or renamed-away entries cannot
 * be known). */
#define kPlatformEventFlagReconstructed 0x80000000u

/* Why a stream could not watch a folder: the limit a user would raise. */
typedef enum {
  kPlatformUnwatchedAnyCause = 0,
  /* No permission to read or search it (EACCES, EPERM). */
  kPlatformUnwatchedNoAccess = 1,
  /* The per-user limit on watches or marks (ENOSPC): fs.inotify.max_user_watches,
   * or fs.fanotify.max_user_marks for the fanotify backends. */
  kPlatformUnwatchedWatchLimit = 2,
  /* The per-user limit on inotify instances, fs.inotify.max_user_instances:
   * the inotify backend's, and the one every backend watches the root and
   * the folders above it with. */
  kPlatformUnwatchedInstanceLimit = 3,
  /* Out of file descriptors: the process's limit (RLIMIT_NOFILE) or the system's. */
  kPlatformUnwatchedNoDescriptors = 4,
  kPlatformUnwatchedOtherCause = 5,
  /* The per-user limit on fanotify groups, fs.fanotify.max_user_groups
   * (numbered after the others, which keep their numbers). */
  kPlatformUnwatchedGroupLimit = 6
} PlatformUnwatchedCause;

/* Folders the stream could not watch, or read for what lies below them, for
 * `cause` (kPlatformUnwatchedAnyCause: for every cause), since it was last
 * started; each was reported with MustScanSubDirs | UserDropped. A start that
 * failed counts its folders. */
long platform_stream_unwatched_folders(ConstFSEventStreamRef stream, PlatformUnwatchedCause cause);
/* How long FSEventStreamStart waits for a stream's trees to be watched (the
 * inotify backend crawls them to set its watches), so that every change
 * after Start returns is delivered as itself; for streams created
 * afterwards. 5 seconds by default: past it Start returns, and a change in a
 * folder not watched yet is reported as a must-scan-subdirs of that folder,
 * as during the crawl. 0 returns at once, for a tool that reports readiness
 * itself (platform_stream_is_ready); a negative value restores the default. */
void platform_set_stream_start_wait(CFTimeInterval seconds);
/* Changes made by the processes of this process group count as this
 * process's own, for every stream of the process: with
 * kFSEventStreamCreateFlagIgnoreSelf they are left out, with
 * kFSEventStreamCreateFlagMarkSelf flagged OwnEvent. 0 (the default) for
 * none. Only the fanotify backends know who made a change. A process that
 * has ended and been reaped before its change is read still counts when it
 * was the group's leader or had been seen making a change of the group's
 * before; one never seen cannot be told. A group set aside (by another
 * group, or 0) counts for 2 seconds more, for its last changes still
 * queued. A command runner sets it to the group of the command it runs. */
void platform_set_own_process_group(pid_t group);

/* How many changed folders a stream holds for delivery before it collapses
 * them into one must-scan-subdirs event per root (applies to streams created
 * afterwards; 0 or less restores the default, 1048576). */
void platform_set_stream_pending_cap(long entries);

#ifdef __cplusplus
}
#endif

#endif
