/* The host runtime seen from a host program and its clients: what drives
 * classes from outside, and what a host needs to observe and redirect. */
#ifndef HOST_RUNTIME_H
#define HOST_RUNTIME_H

#include <host/interface.h>

#ifdef __cplusplus
extern "C" {
#endif

host_class *class_findbyname(host_symbol *name_space, host_symbol *name);
/* The function registered under `name`, or null. */
host_method class_findmethod(host_class *c, host_symbol *name);
const char *class_getname(host_class *c);

/* Makes an instance of a registered class; null when there is no such class
 * or its constructor fails. */
void *object_new(host_symbol *name_space, host_symbol *classname, long argc, void **argv);
/* Calls a method by name with pointer-sized arguments; non-zero when the
 * object has no such method or too many arguments are given. */
host_err object_method(void *obj, host_symbol *name, long argc, void **argv);
host_class *object_class(void *obj);

/* Gives back one hold on a path id (see path_frompathname): a caller that
 * no longer needs an id it was handed releases it once. HOST_ERR_NOT_FOUND
 * for an id that names no folder, HOST_ERR_INVALID for one with no hold. */
host_err path_release(short path);

/* Where cpost lines go: standard error by default, or this function (null
 * restores the default). The handler gets each line without its final
 * newline, one line at a time, and may itself call cpost. */
typedef void (*host_post_fn)(void *ctx, const char *line);
void host_set_post_handler(host_post_fn fn, void *ctx);

/* Counters for tests, statistics and leak checks. */
typedef struct host_stats {
  long classes_registered; /* class_register calls that took effect */
  long objects_live;       /* instances made by object_alloc, not yet freed */
  long tables_live;
  long lists_live;
  long symbols;
  long path_ids; /* ids naming a folder, held or not */
} host_stats;
void host_get_stats(host_stats *out);

#ifdef __cplusplus
}
#endif

#endif
