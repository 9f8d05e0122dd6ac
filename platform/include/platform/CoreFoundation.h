/* A small CoreFoundation-style subset: reference-counted strings and arrays,
 * per-thread run loops, the main bundle's location and the system version. */
#ifndef PLATFORM_COREFOUNDATION_H
#define PLATFORM_COREFOUNDATION_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned char Boolean;
typedef uint8_t UInt8;
typedef long CFIndex;
typedef uint32_t CFStringEncoding;
typedef double CFTimeInterval;
typedef const void *CFTypeRef;

typedef const struct cf_allocator *CFAllocatorRef;
typedef const struct cf_string *CFStringRef;
typedef struct cf_string *CFMutableStringRef;
typedef const struct cf_array *CFArrayRef;
typedef struct cf_runloop *CFRunLoopRef;
typedef struct cf_bundle *CFBundleRef;
typedef const struct cf_url *CFURLRef;

/* Null stands for the default allocator, the only one there is. */
#define kCFAllocatorDefault ((CFAllocatorRef)0)

#define kCFStringEncodingUTF8 ((CFStringEncoding)0x08000100)

typedef enum {
  kCFStringNormalizationFormD = 0,
  kCFStringNormalizationFormKD = 1,
  kCFStringNormalizationFormC = 2,
  kCFStringNormalizationFormKC = 3
} CFStringNormalizationForm;

CFTypeRef CFRetain(CFTypeRef cf);
void CFRelease(CFTypeRef cf);
CFIndex CFGetRetainCount(CFTypeRef cf);

/* Null when the bytes are not valid UTF-8 or the encoding is not UTF-8. */
CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char *cstr,
                                      CFStringEncoding encoding);
/* maxLength 0 means no limit. */
CFMutableStringRef CFStringCreateMutableCopy(CFAllocatorRef alloc, CFIndex maxLength,
                                             CFStringRef str);
void CFStringNormalize(CFMutableStringRef str, CFStringNormalizationForm form);
/* False, with an empty buffer when it has room for one byte, when the
 * terminated UTF-8 form does not fit `bufferSize` bytes. */
Boolean CFStringGetCString(CFStringRef str, char *buffer, CFIndex bufferSize,
                           CFStringEncoding encoding);
/* Length in UTF-16 units, as the platform counts it. */
CFIndex CFStringGetLength(CFStringRef str);

typedef struct CFArrayCallBacks CFArrayCallBacks; /* element retain/release; unused here */
/* With null callbacks the array holds plain references it neither retains
 * nor releases. */
CFArrayRef CFArrayCreate(CFAllocatorRef alloc, const void **values, CFIndex count,
                         const CFArrayCallBacks *callBacks);
CFIndex CFArrayGetCount(CFArrayRef array);
const void *CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);

/* Run loops: one per thread, made on first use. A run loop runs in one mode
 * at a time and serves only the sources scheduled in that mode. */
typedef enum {
  kCFRunLoopRunFinished = 1, /* the mode has no sources */
  kCFRunLoopRunStopped = 2,
  kCFRunLoopRunTimedOut = 3,
  kCFRunLoopRunHandledSource = 4
} CFRunLoopRunResult;

extern const CFStringRef kCFRunLoopDefaultMode;

CFRunLoopRef CFRunLoopGetCurrent(void);
CFRunLoopRef CFRunLoopGetMain(void);
/* Runs the current thread's loop in the default mode until stopped or until
 * the mode has no sources. */
void CFRunLoopRun(void);
CFRunLoopRunResult CFRunLoopRunInMode(CFStringRef mode, CFTimeInterval seconds,
                                      Boolean returnAfterSourceHandled);
/* From any thread, and from a signal handler. */
void CFRunLoopStop(CFRunLoopRef rl);
void CFRunLoopWakeUp(CFRunLoopRef rl);

/* The host application's bundle (see the platform layer's documentation for
 * what that is on this system). Not owned by the caller. */
CFBundleRef CFBundleGetMainBundle(void);
CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle);
Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean resolveAgainstBase, UInt8 *buffer,
                                         CFIndex maxBufLen);

typedef struct {
  CFIndex majorVersion;
  CFIndex minorVersion;
  CFIndex patchVersion;
} CFOperatingSystemVersion;
/* False when the version cannot be read. */
Boolean CFOperatingSystemVersionGet(CFOperatingSystemVersion *out);

#ifdef __cplusplus
}
#endif

#endif
