/* dirsentry: folder-change subscriptions over shared, recursive platform
 * event streams. The records and every function of the module; all functions
 * are exported by name, though a host needs only ext_main. */
#ifndef DIRSENTRY_H
#define DIRSENTRY_H

#include <host/interface.h>
#include <platform/FSEvents.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DIRSENTRY_EXPORT __attribute__((visibility("default")))

/* Called with the client value and the NUL-terminated UTF-8 folder path,
 * which is valid only during the call. */
typedef void (*dirsentry_fn)(void *cbarg, const char *path);
/* The same, with the event's flag word, for clients that tell a rescan or a
 * lost root from an ordinary change. */
typedef void (*dirsentry_flagfn)(void *cbarg, const char *path, FSEventStreamEventFlags flags);

/* A subscription: one client watching one folder. */
typedef struct dirsentry {
  host_object header;
  short pathid;
  char pathname[HOST_PATH_MAX]; /* ends with "/" once set; empty when unresolved */
  host_symbol *pathkey;         /* exact key of pathname; null while pathname is empty */
  dirsentry_fn cbfun;
  void *cbarg;             /* events are delivered only while non-null */
  unsigned char cbenabled; /* events are delivered only while 1 */
  unsigned char skipexact;
  /* Beyond the folder's own changes: set by "setrecursive", it makes the
   * instance hear every folder below its own, through the stream's trees. */
  unsigned char subtree;
  dirsentry_flagfn flagfun; /* called instead of cbfun once "setflagcallback" gave it */
  /* The event last delivered, so that an instance moved between a stream's
   * tables by its own callback hears that event once. */
  unsigned long lastevent;
} dirsentry;

/* A platform stream shared by every subscription inside its folder. */
typedef struct fseventstream {
  host_object header;
  FSEventStreamRef stream;      /* null when the platform made none */
  char pathname[HOST_PATH_MAX]; /* ends with "/" */
  host_hashtab *children;       /* folded key -> list of subscriptions of that folder */
  /* Clients may free subscriptions from inside their callback, so a stream
   * left childless during its own dispatch is freed once that ends. */
  long dispatch_depth;
  unsigned char free_pending;
  /* Whole-tree subscriptions: folded key -> list of those for that folder.
   * An event reaches the lists of its folder and of each folder above it. */
  host_hashtab *trees;
  /* The number of "/" in pathname. Subscriptions join the stream of their
   * folder or of one above it, so no tree of this stream lies higher. */
  long depth;
} fseventstream;

DIRSENTRY_EXPORT void ext_main(void *reserved);
DIRSENTRY_EXPORT long dirsentry_initclass(void);
DIRSENTRY_EXPORT void fseventstream_initclass(void);
/* The registry of live streams: exact key of a stream's folder -> stream. */
DIRSENTRY_EXPORT host_hashtab *dirsentry_registry(void);

DIRSENTRY_EXPORT void dirsentry_copypath(char *dst, const char *src);
/* src in Unicode normalization form C, as event paths are; a copy when it is
 * already composed or cannot be converted. */
DIRSENTRY_EXPORT void dirsentry_composepath(char *dst, const char *src);
/* Null for an empty path and for one that, with its final "/", does not fit
 * HOST_PATH_MAX bytes. */
DIRSENTRY_EXPORT host_symbol *dirsentry_hashsym_forpath(const char *path, unsigned char lowercase);
/* 1 and *out set when a stream is registered for exactly this folder. */
DIRSENTRY_EXPORT unsigned char dirsentry_lookupstream(const char *folder, fseventstream **out);
DIRSENTRY_EXPORT void dirsentry_findstream(dirsentry *x, fseventstream **out);

DIRSENTRY_EXPORT void fseventstream_callback(ConstFSEventStreamRef streamref, void *info,
                                             size_t count, void *paths,
                                             const FSEventStreamEventFlags flags[],
                                             const FSEventStreamEventId ids[]);
DIRSENTRY_EXPORT unsigned char fseventstream_filtersclones(void);
/* linklist_funall functions: item is a subscription, arg the path buffer. */
DIRSENTRY_EXPORT void fseventstream_watcherlist_callback(void *child, void *path);
DIRSENTRY_EXPORT void fseventstream_subfolder_callback(void *child, void *scratch);
/* Delivery to the whole-tree subscriptions of the event's folder and of every
 * folder above it: one lookup per level of the path. */
DIRSENTRY_EXPORT void fseventstream_delivertrees(fseventstream *x, host_symbol *key, char *path);
/* Rescan delivery to the folders below an event's folder. */
DIRSENTRY_EXPORT void fseventstream_collectsubfolder(host_symbol *key, void *list, void *arg);
DIRSENTRY_EXPORT void fseventstream_deliversubfolder(void *key, void *stream);
DIRSENTRY_EXPORT void fseventstream_delivertreefolder(void *key, void *stream);
DIRSENTRY_EXPORT void fseventstream_rescansubfolders(fseventstream *x, const char *path);
/* Every whole-tree subscription of the stream, at its own folder: for a change
 * whose path the platform could not give. */
DIRSENTRY_EXPORT void fseventstream_rescantrees(fseventstream *x);

DIRSENTRY_EXPORT fseventstream *fseventstream_new(const char *pathname, unsigned char inbundle);
DIRSENTRY_EXPORT void fseventstream_free(fseventstream *x);
DIRSENTRY_EXPORT void fseventstream_unregister(fseventstream *x);
DIRSENTRY_EXPORT void fseventstream_retire(fseventstream *x);
/* Folded key of a subscription's folder: composed, then ASCII-folded, to
 * meet the keys of events. */
DIRSENTRY_EXPORT host_symbol *fseventstream_childkey(const char *pathname);
/* Subscriptions of both kinds attached to the stream, by folder. */
DIRSENTRY_EXPORT long fseventstream_childcount(fseventstream *x);
DIRSENTRY_EXPORT void fseventstream_addchild(fseventstream *x, const char *pathname,
                                             dirsentry *child);
DIRSENTRY_EXPORT void fseventstream_removechild(fseventstream *x, const char *pathname,
                                                dirsentry *child);

DIRSENTRY_EXPORT void *dirsentry_new(host_symbol *classname, long argc, void **argv);
DIRSENTRY_EXPORT void dirsentry_free(dirsentry *x);
DIRSENTRY_EXPORT void dirsentry_setcallback(dirsentry *x, void *fn, void *arg);
DIRSENTRY_EXPORT void dirsentry_setpath(dirsentry *x, void *pathid, void *flag);
DIRSENTRY_EXPORT void dirsentry_setflagcallback(dirsentry *x, void *fn, void *arg);
DIRSENTRY_EXPORT void dirsentry_setrecursive(dirsentry *x, void *flag);
DIRSENTRY_EXPORT void dirsentry_updatepath(dirsentry *x, short pathid, unsigned char skipexact);
DIRSENTRY_EXPORT void dirsentry_detach(dirsentry *x);
DIRSENTRY_EXPORT short dirsentry_appbundlepath(void);

#ifdef __cplusplus
}
#endif

#endif
