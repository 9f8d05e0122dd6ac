/* The host object interface: what an extension loaded into a host process
 * calls. Extensions bind to these functions by name when the host loads them;
 * they never link the library that implements them. */
#ifndef HOST_INTERFACE_H
#define HOST_INTERFACE_H

#ifdef __cplusplus
extern "C" {
#endif

/* 0 on success; every failure is a negative code. */
typedef long host_err;
enum {
  HOST_ERR_NONE = 0,
  HOST_ERR_GENERIC = -1,
  HOST_ERR_INVALID = -2,   /* null or foreign pointer, bad argument */
  HOST_ERR_NOT_FOUND = -3, /* no such key, id, folder, class or method */
  HOST_ERR_NO_MEMORY = -4,
  HOST_ERR_TOO_LONG = -5, /* a result would not fit its buffer */
  HOST_ERR_EXHAUSTED = -6 /* no path ids left */
};

/* Fixed buffer sizes, terminator included. */
#define HOST_PATH_MAX 2048
#define HOST_FILENAME_MAX 512

/* Every instance record starts with this header; its content is the host's. */
typedef struct host_object {
  const void *host_private[2];
} host_object;

/* An interned string: equal texts give the identical symbol for the life of
 * the process, so symbols are compared by address. */
typedef struct host_symbol {
  const char *name;
} host_symbol;

typedef struct host_class host_class;
typedef struct host_hashtab host_hashtab;
typedef struct host_linklist host_linklist;

/* A function stored in a class; cast to its real type by the host according
 * to the type code it was registered with. */
typedef void (*host_method)(void);

/* Type codes: how the host calls a constructor or method.
 * HOST_ARGS_VECTOR: a constructor is called as
 *   void *ctor(host_symbol *classname, long argc, void **argv);
 *   a method as void method(void *self, host_symbol *name, long argc, void **argv).
 * HOST_ARGS_POINTERS: the arguments are passed one by one, each pointer-sized,
 *   as many as the caller gives (at most HOST_MAX_ARGS): a constructor as
 *   void *ctor(void *a1, ...), a method as void method(void *self, void *a1, ...).
 * A list of type codes ends with 0; only its first code counts.
 * In short: 8 = one argument vector, 9 = up to six pointer arguments. */
enum { HOST_ARGS_VECTOR = 8, HOST_ARGS_POINTERS = 9 };
#define HOST_MAX_ARGS 6

host_class *class_new(const char *name, host_method ctor, host_method dtor, long size,
                      host_method reserved, int type, ...);
host_err class_addmethod(host_class *c, host_method fn, const char *name, int type, ...);
/* A class is registered once, in one namespace, and a name there names one
 * class: a second registration of either kind is refused and the first kept. */
host_err class_register(host_symbol *name_space, host_class *c);

host_symbol *gensym(const char *text);

/* Members after the header are zero; null on failure. */
void *object_alloc(host_class *c);
/* Runs the destructor, then releases. Works on instances, tables and lists. */
host_err object_free(void *obj);

/* Tables keyed by symbols. hashtab_flags with HOST_HASHTAB_PLAIN marks the
 * values as plain data that the table never frees; otherwise object_free on
 * the table also frees every value that is a host object. hashtab_chuck frees
 * the table alone, never its values. */
enum { HOST_HASHTAB_PLAIN = 1 };
host_hashtab *hashtab_new(long slots);
host_err hashtab_flags(host_hashtab *t, long flags);
host_err hashtab_store(host_hashtab *t, host_symbol *key, void *value);
/* 0 and *out set when present; non-zero and *out untouched when absent. */
host_err hashtab_lookup(host_hashtab *t, host_symbol *key, void **out);
host_err hashtab_chuckkey(host_hashtab *t, host_symbol *key);
long hashtab_getsize(host_hashtab *t);
/* Calls fn(key, value, arg) for every entry, in no particular order. fn must
 * not change the table: collect what to change and do it afterwards. Stores
 * and removals during the walk are refused; freeing the table ends the walk
 * and takes effect when it returns. */
typedef void (*host_hashtab_fn)(host_symbol *key, void *value, void *arg);
void hashtab_funall(host_hashtab *t, host_hashtab_fn fn, void *arg);
void hashtab_chuck(host_hashtab *t);

/* Lists of plain references; a list never frees its items. */
typedef void (*host_funall_fn)(void *item, void *arg);
host_linklist *linklist_new(void);
long linklist_append(host_linklist *l, void *item); /* index of the item, or -1 */
host_err linklist_chuckobject(host_linklist *l, void *item);
long linklist_getsize(host_linklist *l);
/* Calls fn(item, arg) for each item, in order. fn may use the list meanwhile:
 * - an item removed during the walk (its own, an earlier or a later one) is
 *   not visited afterwards;
 * - items appended during the walk are not visited by it (a walk started
 *   later, nested or not, visits them);
 * - a nested walk follows the same rules;
 * - object_free of the list ends the walk after fn returns, and the list is
 *   released when the outermost walk ends; it is not to be used after that. */
void linklist_funall(host_linklist *l, host_funall_fn fn, void *arg);

/* Path ids: signed 16-bit ids of folders, 0 meaning none. Every other value
 * is used: 1 to 32767 first, then -1 to -32768. The same folder path gives
 * the same id for as long as the id is held: each id that path_frompathname
 * or path_getpath hands out counts a hold, and only an id whose holds have
 * all been given back (path_release, a host-program call) may later name
 * another folder. An extension that never gives its ids back keeps them for
 * the process's life.
 * Host notation: the volume "Root:" followed by the absolute file-system
 * path, e.g. "Root:/home/me/Music" for /home/me/Music and "Root:/" for the
 * root folder. Functions taking a path accept either notation (a relative
 * file-system path is taken from the current folder); paths are made
 * canonical lexically, without resolving symbolic links.
 * path_nameconform converts to HOST_PATH_STYLE_NATIVE (the file-system path,
 * no final "/" except for "/") or HOST_PATH_STYLE_HOST; the only type is
 * HOST_PATH_TYPE_ABSOLUTE. A name given with an id is one path component
 * (no "/", not "." or "..") of at most HOST_FILENAME_MAX - 1 bytes. */
enum { HOST_PATH_STYLE_HOST = 1, HOST_PATH_STYLE_NATIVE = 3 };
enum { HOST_PATH_TYPE_ABSOLUTE = 3 };
host_err path_topathname(short path, const char *name, char *out /* HOST_PATH_MAX */);
host_err path_nameconform(const char *src, char *dst /* HOST_PATH_MAX */, long style, long type);
host_err path_frompathname(const char *fspath, short *outpath,
                           char *outname /* HOST_FILENAME_MAX */);
host_err path_getpath(short path, const char *name, short *outpath);
char path_inpath(short path, short container);

/* Appends src within a total size of `size` bytes, terminator included. */
host_err strncat_zero(char *dst, const char *src, long size);
/* Writes one diagnostic line (printf-style). */
void cpost(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif

#endif
