/* A Node-API addon over the file-system event service, written as an addon
 * for the desktop platform would be: events come on a dispatch queue's
 * thread and go to JavaScript through a thread-safe function; ids become
 * numbers with napi_create_int64, exact since they stay below 2^53.
 *   const stream = dsevents.watch(folder, callback, latency)
 *   dsevents.stop(stream)
 * callback(events) gets an array of {id, flags, inode, path} file events;
 * inode is 0 where the service never knew it.
 * Built with plain cc against Node's headers and an install of this library:
 *   cc -shared -fPIC -I/usr/include/node -o dsevents.node dsevents.c \
 *      $(pkg-config --cflags --libs dsplatform) */
#define NAPI_VERSION 8
#include <CoreServices/CoreServices.h>
#include <node_api.h>

/* Carries file events from a dispatch queue to a JavaScript callback. On the queue, on_events
   copies each delivery into one heap batch, since the service's data lasts only for the call. The
   thread-safe function hands the batch to call_js, which builds the array on JavaScript's thread
   and frees the batch. The stream holds the reference to that function, and the handle behind the
   JavaScript value holds the stream, so ending the stream releases the function too. */
struct event {
  FSEventStreamEventId id;
  FSEventStreamEventFlags flags;
  int64_t inode;
  char *path;
};

/* One block holds the count and its events: a delivery of 3 takes sizeof(struct batch) plus 3 *
   sizeof(struct event). */
struct batch {
  size_t count;
  struct event events[];
};

struct handle {
  FSEventStreamRef stream; /* null once stopped */
};

static void free_batch(struct batch *b) {
  for (size_t i = 0; i < b->count; ++i) free(b->events[i].path);
  free(b);
}

/* When the stream goes, once no callback of it runs: nothing calls the function after. */
static void release_function(const void *info) {
  napi_release_threadsafe_function((napi_threadsafe_function)info, napi_tsfn_release);
}

static void on_events(ConstFSEventStreamRef stream, void *info, size_t count, void *paths,
                      const FSEventStreamEventFlags flags[], const FSEventStreamEventId ids[]) {
  (void)stream;
  /* Zeroed memory leaves inode 0 for an event without a file id. */
  struct batch *b = calloc(1, sizeof *b + count * sizeof b->events[0]);
  if (!b) return;
  b->count = count;
  for (size_t i = 0; i < count; ++i) {
    CFDictionaryRef entry = CFArrayGetValueAtIndex(paths, (CFIndex)i);
    CFStringRef name = CFDictionaryGetValue(entry, kFSEventStreamEventExtendedDataPathKey);
    CFNumberRef file_id = CFDictionaryGetValue(entry, kFSEventStreamEventExtendedFileIDKey);
    char path[PATH_MAX * 3];
    if (!name || !CFStringGetCString(name, path, sizeof path, kCFStringEncodingUTF8))
      path[0] = '\0';
    b->events[i].id = ids[i];
    b->events[i].flags = flags[i];
    if (file_id) CFNumberGetValue(file_id, kCFNumberSInt64Type, &b->events[i].inode);
    /* Copied because the next event reuses the path buffer, and call_js runs after it is gone. */
    b->events[i].path = strdup(path);
  }
  /* On napi_ok the batch belongs to call_js; any other status, as when the function is closing,
     leaves it to be freed here. The queue has no limit, so blocking mode has nothing to wait for. */
  if (napi_call_threadsafe_function((napi_threadsafe_function)info, b, napi_tsfn_blocking) !=
      napi_ok)
    free_batch(b);
}

static void set(napi_env env, napi_value object, const char *key, napi_value value) {
  napi_set_named_property(env, object, key, value);
}

/* On JavaScript's thread. */
static void call_js(napi_env env, napi_value callback, void *context, void *data) {
  (void)context;
  struct batch *b = data;
  /* env is null when the environment shuts down with batches still queued: no JavaScript may run,
     but the batch must still be freed. */
  if (env) {
    napi_value events, undefined, result;
    napi_create_array_with_length(env, b->count, &events);
    for (size_t i = 0; i < b->count; ++i) {
      napi_value e, v;
      napi_create_object(env, &e);
      napi_create_int64(env, (int64_t)b->events[i].id, &v);
      set(env, e, "id", v);
      napi_create_uint32(env, b->events[i].flags, &v);
      set(env, e, "flags", v);
      napi_create_int64(env, b->events[i].inode, &v);
      set(env, e, "inode", v);
      napi_create_string_utf8(env, b->events[i].path ? b->events[i].path : "", NAPI_AUTO_LENGTH,
                              &v);
      set(env, e, "path", v);
      napi_set_element(env, events, (uint32_t)i, e);
    }
    napi_get_undefined(env, &undefined);
    napi_call_function(env, undefined, callback, 1, &events, &result);
  }
  free_batch(b);
}

/* Returns NULL so that callers can return its result directly; the pending error is thrown once
   the native function returns. */
static napi_value fail(napi_env env, const char *message) {
  napi_throw_error(env, NULL, message);
  return NULL;
}

/* Runs when the external value is collected or the environment ends. After stop the stream is
   null, and just the handle's memory is left to free. */
static void free_handle(napi_env env, void *data, void *hint) {
  (void)env;
  (void)hint;
  struct handle *h = data;
  if (h->stream) {
    FSEventStreamStop(h->stream);
    FSEventStreamInvalidate(h->stream);
    FSEventStreamRelease(h->stream);
  }
  free(h);
}

static napi_value watch(napi_env env, napi_callback_info info) {
  size_t argc = 3;
  napi_value argv[3];
  napi_get_cb_info(env, info, &argc, argv, NULL, NULL);
  char folder[PATH_MAX];
  size_t length;
  if (argc < 2 ||
      napi_get_value_string_utf8(env, argv[0], folder, sizeof folder, &length) != napi_ok)
    return fail(env, "watch(folder, callback, latency): folder must be a string");
  double latency = 0.1;
  /* A latency that is not a number leaves 0.1 in place, as the status is ignored. */
  if (argc > 2) napi_get_value_double(env, argv[2], &latency);
  napi_value name;
  napi_create_string_utf8(env, "dsevents", NAPI_AUTO_LENGTH, &name);
  napi_threadsafe_function function;
  /* The queue size of 0 means no limit; the thread count of 1 is the reference that
     release_function gives back. */
  if (napi_create_threadsafe_function(env, argv[1], NULL, name, 0, 1, NULL, NULL, NULL, call_js,
                                      &function) != napi_ok)
    return fail(env, "watch(folder, callback, latency): callback must be a function");
  CFStringRef path = CFStringCreateWithCString(NULL, folder, kCFStringEncodingUTF8);
  const void *values[] = {path};
  CFArrayRef paths = CFArrayCreate(NULL, values, 1, &kCFTypeArrayCallBacks);
  /* The function is the info of both callbacks. With no retain callback, the stream takes over the
     existing reference instead of adding one. */
  FSEventStreamContext context = {0, function, NULL, release_function, NULL};
  FSEventStreamRef stream =
      FSEventStreamCreate(NULL, on_events, &context, paths, kFSEventStreamEventIdSinceNow, latency,
                          kFSEventStreamCreateFlagFileEvents | kFSEventStreamCreateFlagUseCFTypes |
                              kFSEventStreamCreateFlagUseExtendedData);
  CFRelease(paths);
  CFRelease(path);
  if (!stream) {
    /* There is no stream to run release_function, so the reference is given back here. */
    napi_release_threadsafe_function(function, napi_tsfn_release);
    return fail(env, "no event stream for that folder");
  }
  /* A serial queue, so batches reach JavaScript in the order of delivery. */
  dispatch_queue_t queue = dispatch_queue_create("dsevents", NULL);
  FSEventStreamSetDispatchQueue(stream, queue);
  dispatch_release(queue); /* the stream keeps it */
  struct handle *h = malloc(sizeof *h);
  napi_value external;
  /* Without a handle the stream is not even started. In both failures it has a queue but is not
     running, so it is invalidated and released without a stop. */
  if (!h || !FSEventStreamStart(stream)) {
    free(h);
    FSEventStreamInvalidate(stream);
    FSEventStreamRelease(stream);
    return fail(env, "cannot watch that folder now (a system limit?)");
  }
  h->stream = stream;
  napi_create_external(env, h, free_handle, NULL, &external);
  return external;
}

static napi_value stop(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argv[1];
  void *data = NULL;
  napi_get_cb_info(env, info, &argc, argv, NULL, NULL);
  if (argc < 1 || napi_get_value_external(env, argv[0], &data) != napi_ok || !data)
    return fail(env, "stop(stream): not a stream");
  struct handle *h = data;
  if (h->stream) {
    FSEventStreamStop(h->stream);
    FSEventStreamInvalidate(h->stream);
    FSEventStreamRelease(h->stream);
    /* The JavaScript value still points at the handle, so the handle stays: a second stop does
       nothing, and free_handle does not release the stream again. */
    h->stream = NULL;
  }
  return NULL;
}

NAPI_MODULE_INIT() {
  napi_value f;
  napi_create_function(env, "watch", NAPI_AUTO_LENGTH, watch, NULL, &f);
  napi_set_named_property(env, exports, "watch", f);
  napi_create_function(env, "stop", NAPI_AUTO_LENGTH, stop, NULL, &f);
  napi_set_named_property(env, exports, "stop", f);
  return exports;
}
