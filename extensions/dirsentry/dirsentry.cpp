// dirsentry: clients subscribe to folders; subscriptions inside one watched
// tree share one platform event stream, found through a registry keyed by
// reversed folder paths, and each stream routes its events to its children
// by folder, and to its whole-tree children by the folders above the event's.
#include "dirsentry.h"

#include <stdint.h>
#include <string.h>

namespace {

constexpr long kPathMax = HOST_PATH_MAX;
constexpr CFTimeInterval kLatency = 0.3;
constexpr FSEventStreamCreateFlags kCreateFlags = kFSEventStreamCreateFlagUseCFTypes |
                                                  kFSEventStreamCreateFlagNoDefer |
                                                  kFSEventStreamCreateFlagWatchRoot;
constexpr FSEventStreamEventFlags kDirMetaRescan = kFSEventStreamEventFlagItemIsDir |
                                                   kFSEventStreamEventFlagItemInodeMetaMod |
                                                   kFSEventStreamEventFlagMustScanSubDirs;
constexpr FSEventStreamEventFlags kRescanTree =
    kFSEventStreamEventFlagMustScanSubDirs | kFSEventStreamEventFlagRootChanged;
const char kBundleMessage[] = "dirsentry_setpath: could not get application bundle path\n";

unsigned char s_inited;
host_class *s_dirsentry_class;
host_class *s_fseventstream_class;
host_hashtab *s_hash_fseventstream_instances;
// The event being delivered: its flag word, for clients that take flags, and
// its serial (0 outside delivery).
FSEventStreamEventFlags s_event_flags;
unsigned long s_event_serial;
unsigned long s_events_delivered;

// A folded key and where to collect the keys of the folders below it.
struct subfolder_search {
  const char *key;
  size_t length;
  host_linklist *found;
};

}  // namespace

extern "C" {

// ---- Plug-in frame ----------------------------------------------------------

// Copies src into a path buffer, always terminated.
void dirsentry_copypath(char *dst, const char *src) {
  size_t n = strnlen(src, kPathMax - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

void dirsentry_composepath(char *dst, const char *src) {
  bool ascii = true;
  for (const char *p = src; *p && ascii; ++p) ascii = (static_cast<unsigned char>(*p) & 0x80) == 0;
  if (!ascii) {
    CFStringRef text = CFStringCreateWithCString(kCFAllocatorDefault, src, kCFStringEncodingUTF8);
    CFMutableStringRef copy =
        text ? CFStringCreateMutableCopy(kCFAllocatorDefault, 0, text) : nullptr;
    if (text) CFRelease(text);
    if (copy) {
      CFStringNormalize(copy, kCFStringNormalizationFormC);
      const bool converted = CFStringGetCString(copy, dst, kPathMax, kCFStringEncodingUTF8);
      CFRelease(copy);
      if (converted) return;
    }
  }
  dirsentry_copypath(dst, src);
}

void ext_main(void *) {
  dirsentry_initclass();
  fseventstream_initclass();
}

long dirsentry_initclass(void) {
  if (s_inited) return 0;
  s_inited = 1;
  host_class *c = class_new("dirsentry", reinterpret_cast<host_method>(dirsentry_new),
                            reinterpret_cast<host_method>(dirsentry_free), sizeof(dirsentry),
                            nullptr, HOST_ARGS_VECTOR, 0);
  class_addmethod(c, reinterpret_cast<host_method>(dirsentry_setcallback), "setcallback",
                  HOST_ARGS_POINTERS, 0);
  class_addmethod(c, reinterpret_cast<host_method>(dirsentry_setpath), "setpath",
                  HOST_ARGS_POINTERS, 0);
  class_addmethod(c, reinterpret_cast<host_method>(dirsentry_setflagcallback), "setflagcallback",
                  HOST_ARGS_POINTERS, 0);
  class_addmethod(c, reinterpret_cast<host_method>(dirsentry_setrecursive), "setrecursive",
                  HOST_ARGS_POINTERS, 0);
  class_register(gensym("nobox"), c);
  s_dirsentry_class = c;
  fseventstream_initclass();
  return 0;
}

void fseventstream_initclass(void) {
  if (s_fseventstream_class) return;
  host_class *c = class_new("fseventstream", reinterpret_cast<host_method>(fseventstream_new),
                            reinterpret_cast<host_method>(fseventstream_free),
                            sizeof(fseventstream), nullptr, HOST_ARGS_POINTERS, 0);
  class_register(gensym("nobox"), c);
  s_fseventstream_class = c;
  s_hash_fseventstream_instances = hashtab_new(0);
}

host_hashtab *dirsentry_registry(void) { return s_hash_fseventstream_instances; }

// ---- Path keys ----------------------------------------------------------------

host_symbol *dirsentry_hashsym_forpath(const char *path, unsigned char lowercase) {
  // Only the bytes written are read back, so the buffers need no clearing:
  // this runs for every probe of every registry walk.
  char work[kPathMax];
  char out[kPathMax];
  if (!path) return nullptr;
  size_t n = strnlen(path, kPathMax);
  if (n == 0 || n == kPathMax) return nullptr;
  const bool has_slash = path[n - 1] == '/';
  if (!has_slash && n + 1 == kPathMax) return nullptr;

  const char *src = path;
  if (lowercase || !has_slash) {
    memcpy(work, path, n);
    if (!has_slash) {
      work[n] = '/';
      work[n + 1] = '\0';
      ++n;
    }
    // ASCII capitals only: bytes of multi-byte characters keep their value.
    if (lowercase) {
      for (size_t i = 0; i < n; ++i) {
        if (work[i] >= 'A' && work[i] <= 'Z') work[i] = static_cast<char>(work[i] - 'A' + 'a');
      }
    }
    src = work;
  }
  for (size_t i = 0; i < n; ++i) out[i] = src[n - 1 - i];
  out[n] = '\0';
  return gensym(out);
}

// ---- Stream registry ------------------------------------------------------------

unsigned char dirsentry_lookupstream(const char *folder, fseventstream **out) {
  host_symbol *key = dirsentry_hashsym_forpath(folder, 0);
  if (!key) return false;
  void *found = nullptr;
  hashtab_lookup(s_hash_fseventstream_instances, key, &found);
  *out = static_cast<fseventstream *>(found);
  return found ? 1 : 0;
}

void dirsentry_findstream(dirsentry *x, fseventstream **out) {
  *out = nullptr;
  if (!x->pathname[0]) return;
  char buf[kPathMax];
  dirsentry_copypath(buf, x->pathname);
  if (!x->skipexact) {
    if (dirsentry_lookupstream(buf, out)) return;
    if (char *last = strrchr(buf, '/')) *last = '\0';
  }
  for (;;) {
    char *last = strrchr(buf, '/');
    if (!last) return;
    last[1] = '\0';
    if (dirsentry_lookupstream(buf, out)) return;
    *last = '\0';
  }
}

// ---- Event dispatch ---------------------------------------------------------------

// The second filter applies from the desktop platform's 10.13 onwards.
unsigned char fseventstream_filtersclones(void) {
  CFOperatingSystemVersion v;
  if (!CFOperatingSystemVersionGet(&v)) return 0;
  return v.majorVersion > 10 || (v.majorVersion == 10 && v.minorVersion >= 13) ? 1 : 0;
}

void fseventstream_watcherlist_callback(void *item, void *path) {
  dirsentry *child = static_cast<dirsentry *>(item);
  if (!child || !child->cbarg || child->cbenabled != 1) return;
  if (!child->cbfun && !child->flagfun) return;
  if (s_event_serial != 0) {
    if (child->lastevent == s_event_serial) return;
    child->lastevent = s_event_serial;
  }
  if (child->flagfun)
    child->flagfun(child->cbarg, static_cast<const char *>(path), s_event_flags);
  else
    child->cbfun(child->cbarg, static_cast<const char *>(path));
}

// The child receives its own folder, copied first so that the path outlives
// the child if its client frees it during the call.
void fseventstream_subfolder_callback(void *item, void *scratch) {
  dirsentry *child = static_cast<dirsentry *>(item);
  if (!child) return;
  dirsentry_composepath(static_cast<char *>(scratch), child->pathname);
  fseventstream_watcherlist_callback(child, scratch);
}

// Keys are reversed paths, so the key of each folder above the event's is the
// part of the event's key from one of its "/" onwards. The walk stops at the
// stream's own folder, as none of its trees lies higher.
void fseventstream_delivertrees(fseventstream *x, host_symbol *key, char *path) {
  const char *name = key->name;
  long levels = 1 - x->depth;  // the levels from the event's folder to the stream's
  for (const char *c = name; *c; ++c) levels += *c == '/';
  for (const char *level = name; level && levels > 0; level = strchr(level + 1, '/'), --levels) {
    host_symbol *folder = level == name ? key : gensym(level);
    void *list = nullptr;
    if (hashtab_lookup(x->trees, folder, &list) == 0 && list)
      linklist_funall(static_cast<host_linklist *>(list), fseventstream_watcherlist_callback, path);
    if (level[1] == '\0') break;
  }
}

// Keys are reversed paths, so a folder strictly inside the searched one has a
// longer key ending with the searched key.
void fseventstream_collectsubfolder(host_symbol *key, void *, void *arg) {
  subfolder_search *search = static_cast<subfolder_search *>(arg);
  size_t n = strlen(key->name);
  if (n > search->length &&
      memcmp(key->name + n - search->length, search->key, search->length) == 0)
    linklist_append(search->found, key);
}

void fseventstream_deliversubfolder(void *key, void *stream) {
  fseventstream *x = static_cast<fseventstream *>(stream);
  void *list = nullptr;
  if (hashtab_lookup(x->children, static_cast<host_symbol *>(key), &list) != 0 || !list) return;
  char scratch[kPathMax];
  linklist_funall(static_cast<host_linklist *>(list), fseventstream_subfolder_callback, scratch);
}

void fseventstream_delivertreefolder(void *key, void *stream) {
  fseventstream *x = static_cast<fseventstream *>(stream);
  void *list = nullptr;
  if (hashtab_lookup(x->trees, static_cast<host_symbol *>(key), &list) != 0 || !list) return;
  char scratch[kPathMax];
  linklist_funall(static_cast<host_linklist *>(list), fseventstream_subfolder_callback, scratch);
}

// A rescan event names only the top of the tree that may have changed; every
// child attached below it shares this stream and would otherwise miss it.
void fseventstream_rescansubfolders(fseventstream *x, const char *path) {
  host_symbol *key = dirsentry_hashsym_forpath(path, 1);
  if (!key) return;
  subfolder_search folders = {key->name, strlen(key->name), linklist_new()};
  subfolder_search trees = {key->name, strlen(key->name), linklist_new()};
  // Collected first: clients called below may change the tables.
  if (folders.found && trees.found) {
    hashtab_funall(x->children, fseventstream_collectsubfolder, &folders);
    hashtab_funall(x->trees, fseventstream_collectsubfolder, &trees);
    linklist_funall(folders.found, fseventstream_deliversubfolder, x);
    linklist_funall(trees.found, fseventstream_delivertreefolder, x);
  }
  if (folders.found) object_free(folders.found);
  if (trees.found) object_free(trees.found);
}

// Every key is longer than the empty one, so the search collects them all.
void fseventstream_rescantrees(fseventstream *x) {
  subfolder_search trees = {"", 0, linklist_new()};
  if (!trees.found) return;
  hashtab_funall(x->trees, fseventstream_collectsubfolder, &trees);
  linklist_funall(trees.found, fseventstream_delivertreefolder, x);
  object_free(trees.found);
}

// The reported path in composed form, as keys are; false when it does not fit.
static bool fseventstream_composedpath(CFStringRef reported, char *path) {
  if (!CFStringGetCString(reported, path, kPathMax, kCFStringEncodingUTF8)) return false;
  // ASCII is composed already: no copy to normalize.
  bool ascii = true;
  for (const char *p = path; *p && ascii; ++p) ascii = (static_cast<unsigned char>(*p) & 0x80) == 0;
  if (ascii) return true;
  CFMutableStringRef copy = CFStringCreateMutableCopy(kCFAllocatorDefault, 0, reported);
  if (!copy) return false;
  CFStringNormalize(copy, kCFStringNormalizationFormC);
  const bool converted = CFStringGetCString(copy, path, kPathMax, kCFStringEncodingUTF8);
  CFRelease(copy);
  return converted;
}

void fseventstream_callback(ConstFSEventStreamRef, void *info, size_t count, void *paths,
                            const FSEventStreamEventFlags flags[], const FSEventStreamEventId[]) {
  if (count == 0) return;
  fseventstream *x = static_cast<fseventstream *>(info);
  CFArrayRef array = static_cast<CFArrayRef>(paths);
  if (!x || !array || !flags) return;
  const size_t available = static_cast<size_t>(CFArrayGetCount(array));
  if (count > available) count = available;
  const unsigned char filter_clones = fseventstream_filtersclones();

  ++x->dispatch_depth;
  // A client may run a nested dispatch; its event is not this one's.
  const FSEventStreamEventFlags outer_flags = s_event_flags;
  const unsigned long outer_serial = s_event_serial;
  char path[kPathMax];
  void *list = nullptr;
  for (size_t i = 0; i < count; ++i) {
    if (flags[i] == kDirMetaRescan) continue;
    if (filter_clones && flags[i] == kFSEventStreamEventFlagItemCloned) continue;
    s_event_flags = flags[i];
    s_event_serial = ++s_events_delivered;
    CFStringRef reported =
        static_cast<CFStringRef>(CFArrayGetValueAtIndex(array, static_cast<CFIndex>(i)));
    // A path the platform could not give (not UTF-8) lies somewhere in the
    // watched tree: whole-tree subscribers are told to look again rather
    // than left unaware.
    if (!reported) {
      if (hashtab_getsize(x->trees) > 0) {
        s_event_flags |= kFSEventStreamEventFlagMustScanSubDirs;
        fseventstream_rescantrees(x);
      }
      continue;
    }
    // No subscription's folder is that long: nothing to deliver to.
    if (!fseventstream_composedpath(reported, path)) continue;
    host_symbol *key = dirsentry_hashsym_forpath(path, 1);
    if (!key) continue;
    if (hashtab_lookup(x->children, key, &list) == 0 && list)
      linklist_funall(static_cast<host_linklist *>(list), fseventstream_watcherlist_callback, path);
    if (hashtab_getsize(x->trees) > 0) fseventstream_delivertrees(x, key, path);
    if (flags[i] & kRescanTree) fseventstream_rescansubfolders(x, path);
  }
  s_event_flags = outer_flags;
  s_event_serial = outer_serial;
  if (--x->dispatch_depth == 0 && x->free_pending) object_free(x);
}

// ---- Shared folder stream -----------------------------------------------------------

fseventstream *fseventstream_new(const char *pathname, unsigned char inbundle) {
  fseventstream *x = static_cast<fseventstream *>(object_alloc(s_fseventstream_class));
  if (!x) return nullptr;
  dirsentry_copypath(x->pathname, pathname);
  for (const char *c = x->pathname; *c; ++c) x->depth += *c == '/';
  x->children = hashtab_new(0);
  x->trees = hashtab_new(0);
  if (!x->children || !x->trees) {
    object_free(x);
    return nullptr;
  }
  hashtab_flags(x->children, HOST_HASHTAB_PLAIN);
  hashtab_flags(x->trees, HOST_HASHTAB_PLAIN);

  CFStringRef path =
      CFStringCreateWithCString(kCFAllocatorDefault, x->pathname, kCFStringEncodingUTF8);
  const void *values[1] = {path};
  // A folder whose path is not UTF-8 gets no platform stream: the object
  // still holds its children, like one the platform refused.
  CFArrayRef array = path ? CFArrayCreate(kCFAllocatorDefault, values, 1, nullptr) : nullptr;
  FSEventStreamContext context = {0, x, nullptr, nullptr, nullptr};
  if (array) {
    x->stream = FSEventStreamCreate(
        kCFAllocatorDefault, fseventstream_callback, &context, array, kFSEventStreamEventIdSinceNow,
        kLatency, inbundle ? kCreateFlags | kFSEventStreamCreateFlagIgnoreSelf : kCreateFlags);
  }
  if (x->stream) {
    FSEventStreamScheduleWithRunLoop(x->stream, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
    FSEventStreamStart(x->stream);
  }
  if (array) CFRelease(array);
  if (path) CFRelease(path);
  return x;
}

// The key may already belong to a newer stream for the same folder, made
// while this one was waiting for its dispatch to end.
void fseventstream_unregister(fseventstream *x) {
  host_symbol *key = dirsentry_hashsym_forpath(x->pathname, 0);
  void *registered = nullptr;
  if (key && hashtab_lookup(s_hash_fseventstream_instances, key, &registered) == 0 &&
      registered == x)
    hashtab_chuckkey(s_hash_fseventstream_instances, key);
}

void fseventstream_free(fseventstream *x) {
  fseventstream_unregister(x);
  if (x->children) hashtab_chuck(x->children);
  x->children = nullptr;
  if (x->trees) hashtab_chuck(x->trees);
  x->trees = nullptr;
  if (x->stream) {
    FSEventStreamStop(x->stream);
    FSEventStreamInvalidate(x->stream);
    FSEventStreamRelease(x->stream);
    x->stream = nullptr;
  }
}

// Frees a childless stream, or, while it is delivering events, takes it out
// of the registry at once, so that nothing joins it, and frees it afterwards.
void fseventstream_retire(fseventstream *x) {
  if (x->dispatch_depth == 0) {
    object_free(x);
    return;
  }
  fseventstream_unregister(x);
  x->free_pending = 1;
}

// Folders on disk may be named in decomposed form; events come composed.
host_symbol *fseventstream_childkey(const char *pathname) {
  char composed[kPathMax];
  dirsentry_composepath(composed, pathname);
  return dirsentry_hashsym_forpath(composed, 1);
}

long fseventstream_childcount(fseventstream *x) {
  return hashtab_getsize(x->children) + hashtab_getsize(x->trees);
}

// A whole-tree subscription goes into the trees table, any other into the
// children table.
void fseventstream_addchild(fseventstream *x, const char *pathname, dirsentry *child) {
  host_symbol *key = fseventstream_childkey(pathname);
  if (!key) return;
  host_hashtab *table = child->subtree ? x->trees : x->children;
  void *list = nullptr;
  hashtab_lookup(table, key, &list);
  if (list) {
    linklist_append(static_cast<host_linklist *>(list), child);
    return;
  }
  host_linklist *fresh = linklist_new();
  if (!fresh) return;
  linklist_append(fresh, child);
  if (hashtab_store(table, key, fresh) != 0) object_free(fresh);
}

void fseventstream_removechild(fseventstream *x, const char *pathname, dirsentry *child) {
  host_symbol *key = fseventstream_childkey(pathname);
  if (!key) return;
  host_hashtab *table = child->subtree ? x->trees : x->children;
  void *found = nullptr;
  hashtab_lookup(table, key, &found);
  if (!found) return;
  host_linklist *list = static_cast<host_linklist *>(found);
  linklist_chuckobject(list, child);
  if (linklist_getsize(list) == 0) {
    hashtab_chuckkey(table, key);
    object_free(list);
  }
}

// ---- Watch subscription -------------------------------------------------------------

void *dirsentry_new(host_symbol *, long, void **) { return object_alloc(s_dirsentry_class); }

void dirsentry_setcallback(dirsentry *x, void *fn, void *arg) {
  x->cbfun = reinterpret_cast<dirsentry_fn>(fn);
  x->flagfun = nullptr;
  x->cbarg = arg;
  x->cbenabled = 1;
}

// The last of "setcallback" and "setflagcallback" counts.
void dirsentry_setflagcallback(dirsentry *x, void *fn, void *arg) {
  x->flagfun = reinterpret_cast<dirsentry_flagfn>(fn);
  x->cbfun = nullptr;
  x->cbarg = arg;
  x->cbenabled = 1;
}

// Before "setpath" it chooses how the instance attaches; after, it moves the
// instance between its stream's two tables, so that no platform stream is
// made or stopped and no event is lost or heard twice across the change.
void dirsentry_setrecursive(dirsentry *x, void *flag) {
  const unsigned char subtree = flag ? 1 : 0;
  if (x->subtree == subtree) return;
  fseventstream *stream = nullptr;
  dirsentry_findstream(x, &stream);
  if (!stream) {
    x->subtree = subtree;
    return;
  }
  fseventstream_removechild(stream, x->pathname, x);
  x->subtree = subtree;
  fseventstream_addchild(stream, x->pathname, x);
  if (fseventstream_childcount(stream) == 0) fseventstream_retire(stream);
}

void dirsentry_updatepath(dirsentry *x, short pathid, unsigned char skipexact) {
  x->pathname[0] = '\0';
  x->pathkey = nullptr;
  x->pathid = pathid;
  x->skipexact = skipexact;
  char hostname[kPathMax];
  if (path_topathname(pathid, "", hostname) != 0) return;
  if (path_nameconform(hostname, x->pathname, HOST_PATH_STYLE_NATIVE, HOST_PATH_TYPE_ABSOLUTE) !=
      0) {
    x->pathname[0] = '\0';
    return;
  }
  const size_t n = strnlen(x->pathname, kPathMax);
  if (n == 0) return;
  // Only the root folder comes with its final "/".
  if (x->pathname[n - 1] != '/') strncat_zero(x->pathname, "/", kPathMax);
  x->pathkey = dirsentry_hashsym_forpath(x->pathname, 0);
  // A folder with no room for its "/" is treated as unresolved.
  if (!x->pathkey) x->pathname[0] = '\0';
}

short dirsentry_appbundlepath(void) {
  static short appbundlepath;
  if (appbundlepath) return appbundlepath;
  CFBundleRef bundle = CFBundleGetMainBundle();
  if (!bundle) return appbundlepath;
  CFURLRef url = CFBundleCopyBundleURL(bundle);
  if (!url) return appbundlepath;
  char path[kPathMax];
  char name[HOST_FILENAME_MAX];
  if (CFURLGetFileSystemRepresentation(url, 0, reinterpret_cast<UInt8 *>(path), kPathMax) &&
      path_frompathname(path, &appbundlepath, name) == 0 && name[0]) {
    if (path_getpath(appbundlepath, name, &appbundlepath) != 0) {
      cpost("%s", kBundleMessage);
      appbundlepath = 0;
    }
  }
  CFRelease(url);
  return appbundlepath;
}

// Takes the instance out of the stream it joined, and frees that stream when
// it is left without children.
void dirsentry_detach(dirsentry *x) {
  fseventstream *stream = nullptr;
  dirsentry_findstream(x, &stream);
  if (!stream) return;
  fseventstream_removechild(stream, x->pathname, x);
  if (fseventstream_childcount(stream) == 0) fseventstream_retire(stream);
}

void dirsentry_setpath(dirsentry *x, void *pathid, void *flag) {
  dirsentry_detach(x);
  dirsentry_updatepath(x, static_cast<short>(reinterpret_cast<intptr_t>(pathid)), flag ? 1 : 0);
  if (!x->pathkey) return;
  fseventstream *stream = nullptr;
  dirsentry_findstream(x, &stream);
  if (!stream) {
    const short bundle = dirsentry_appbundlepath();
    const unsigned char inbundle = bundle && path_inpath(x->pathid, bundle) ? 1 : 0;
    stream = fseventstream_new(x->pathname, inbundle);
    // An unregistered stream would never be found again, so never freed,
    // and would call the instance after its client freed it.
    if (stream && hashtab_store(s_hash_fseventstream_instances, x->pathkey, stream) != 0) {
      object_free(stream);
      stream = nullptr;
    }
    if (!stream) {
      x->pathname[0] = '\0';
      x->pathkey = nullptr;
      return;
    }
  }
  fseventstream_addchild(stream, x->pathname, x);
  if (fseventstream_childcount(stream) == 0) {
    fseventstream_retire(stream);
    x->pathname[0] = '\0';
    x->pathkey = nullptr;
  }
}

void dirsentry_free(dirsentry *x) {
  x->cbenabled = 0;
  dirsentry_detach(x);
}

}  // extern "C"
