/* A Python extension over the file-system event service, written as a
 * binding for the desktop platform would be: events come on a dispatch
 * queue's thread, which takes the interpreter's lock to call back into
 * Python, and a stream is stopped from Python's own thread with that lock
 * held (the service never waits for a callback under way).
 *   stream = dsevents.watch(folder, callback, latency=0.1)
 *   dsevents.stop(stream)
 * callback(events) gets a list of (id, flags, inode, path) file events;
 * inode is 0 where the service never knew it.
 * Built with plain cc against python3-dev and an install of this library:
 *   cc -shared -fPIC $(python3-config --includes) -o dsevents$(python3-config --extension-suffix) \
 *      dsevents.c $(pkg-config --cflags --libs dsplatform) */
#define PY_SSIZE_T_CLEAN
#include <CoreServices/CoreServices.h>
#include <Python.h>

static const char kStream[] = "dsevents.stream";
static const char kStopped[] = "dsevents.stopped";

static void release_callback(const void *info) {
  PyGILState_STATE gil = PyGILState_Ensure();
  Py_DECREF((PyObject *)info);
  PyGILState_Release(gil);
}

static PyObject *event_of(CFDictionaryRef entry, FSEventStreamEventId id,
                          FSEventStreamEventFlags flags) {
  char path[PATH_MAX * 3];
  CFStringRef name = CFDictionaryGetValue(entry, kFSEventStreamEventExtendedDataPathKey);
  if (!name || !CFStringGetCString(name, path, sizeof path, kCFStringEncodingUTF8)) path[0] = '\0';
  long long inode = 0;
  CFNumberRef file_id = CFDictionaryGetValue(entry, kFSEventStreamEventExtendedFileIDKey);
  if (file_id) CFNumberGetValue(file_id, kCFNumberSInt64Type, &inode);
  return Py_BuildValue("(KkLs)", (unsigned long long)id, (unsigned long)flags, inode, path);
}

static void on_events(ConstFSEventStreamRef stream, void *info, size_t count, void *paths,
                      const FSEventStreamEventFlags flags[], const FSEventStreamEventId ids[]) {
  (void)stream;
  PyGILState_STATE gil = PyGILState_Ensure();
  PyObject *events = PyList_New((Py_ssize_t)count);
  for (size_t i = 0; events && i < count; ++i) {
    PyObject *event = event_of(CFArrayGetValueAtIndex(paths, (CFIndex)i), ids[i], flags[i]);
    if (!event) {
      Py_CLEAR(events);
      break;
    }
    PyList_SET_ITEM(events, (Py_ssize_t)i, event);
  }
  PyObject *result = events ? PyObject_CallOneArg((PyObject *)info, events) : NULL;
  if (!result) PyErr_Print();
  Py_XDECREF(result);
  Py_XDECREF(events);
  PyGILState_Release(gil);
}

static PyObject *watch(PyObject *self, PyObject *args) {
  (void)self;
  const char *folder;
  PyObject *callback;
  double latency = 0.1;
  if (!PyArg_ParseTuple(args, "sO|d", &folder, &callback, &latency)) return NULL;
  if (!PyCallable_Check(callback)) {
    PyErr_SetString(PyExc_TypeError, "the callback must be callable");
    return NULL;
  }
  CFStringRef path = CFStringCreateWithCString(NULL, folder, kCFStringEncodingUTF8);
  const void *values[] = {path};
  CFArrayRef paths = CFArrayCreate(NULL, values, 1, &kCFTypeArrayCallBacks);
  /* The stream's reference, given back by release_callback when it goes. */
  Py_INCREF(callback);
  FSEventStreamContext context = {0, callback, NULL, release_callback, NULL};
  FSEventStreamRef stream =
      FSEventStreamCreate(NULL, on_events, &context, paths, kFSEventStreamEventIdSinceNow, latency,
                          kFSEventStreamCreateFlagFileEvents | kFSEventStreamCreateFlagUseCFTypes |
                              kFSEventStreamCreateFlagUseExtendedData);
  CFRelease(paths);
  CFRelease(path);
  if (!stream) {
    Py_DECREF(callback);
    PyErr_Format(PyExc_OSError, "no event stream for %s", folder);
    return NULL;
  }
  dispatch_queue_t queue = dispatch_queue_create("dsevents", NULL);
  FSEventStreamSetDispatchQueue(stream, queue);
  dispatch_release(queue); /* the stream keeps it */
  /* Start returns once the tree is watched; the queue may call back meanwhile. */
  PyThreadState *saved = PyEval_SaveThread();
  const Boolean started = FSEventStreamStart(stream);
  PyEval_RestoreThread(saved);
  if (!started) {
    FSEventStreamInvalidate(stream);
    FSEventStreamRelease(stream);
    PyErr_Format(PyExc_OSError, "cannot watch %s now (a system limit?)", folder);
    return NULL;
  }
  return PyCapsule_New(stream, kStream, NULL);
}

static PyObject *stop(PyObject *self, PyObject *capsule) {
  (void)self;
  FSEventStreamRef stream = PyCapsule_GetPointer(capsule, kStream);
  if (!stream) return NULL; /* not a stream, or stopped already */
  /* The interpreter's lock stays held: a callback waiting for it is not waited for. */
  FSEventStreamStop(stream);
  FSEventStreamInvalidate(stream);
  FSEventStreamRelease(stream);
  PyCapsule_SetName(capsule, kStopped);
  Py_RETURN_NONE;
}

static PyMethodDef kMethods[] = {
    {"watch", watch, METH_VARARGS, "watch(folder, callback, latency=0.1) -> stream"},
    {"stop", stop, METH_O, "stop(stream): no callback starts once it returns"},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef kModule = {PyModuleDef_HEAD_INIT,
                                     "dsevents",
                                     "File events of a folder.",
                                     -1,
                                     kMethods,
                                     NULL,
                                     NULL,
                                     NULL,
                                     NULL};

PyMODINIT_FUNC PyInit_dsevents(void) { return PyModule_Create(&kModule); }
