/* Knobs and introspection of this platform layer that the desktop platform
 * it stands in for has no call for: what a host sets up, and what tests and
 * statistics read. */
#ifndef PLATFORM_CONTROL_H
#define PLATFORM_CONTROL_H

#include <platform/FSEvents.h>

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
/* How many changed folders a stream holds for delivery before it collapses
 * them into one must-scan-subdirs event per root (applies to streams created
 * afterwards; 0 or less restores the default, 1048576). */
void platform_set_stream_pending_cap(long entries);

#ifdef __cplusplus
}
#endif

#endif
