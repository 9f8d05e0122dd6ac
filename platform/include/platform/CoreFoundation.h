/* A small CoreFoundation-style subset: reference-counted strings, arrays,
 * dictionaries, numbers and file URLs, per-thread run loops with their
 * sources, timers and descriptor sources, the main bundle's location and the
 * system version. */
#ifndef PLATFORM_COREFOUNDATION_H
#define PLATFORM_COREFOUNDATION_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned char Boolean;
typedef uint8_t UInt8;
typedef int32_t SInt32;
typedef uint32_t UInt32;
typedef int64_t SInt64;
typedef uint64_t UInt64;
typedef long CFIndex;
typedef unsigned long CFTypeID;
typedef unsigned long CFOptionFlags;
typedef unsigned long CFHashCode;
typedef uint32_t CFStringEncoding;
typedef double CFTimeInterval;
/* Seconds since 2001-01-01 00:00:00 UTC. */
typedef double CFAbsoluteTime;
typedef const void *CFTypeRef;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

typedef struct {
  CFIndex location;
  CFIndex length;
} CFRange;

typedef const struct cf_allocator *CFAllocatorRef;
typedef const struct cf_string *CFStringRef;
typedef struct cf_string *CFMutableStringRef;
typedef const struct cf_array *CFArrayRef;
typedef struct cf_array *CFMutableArrayRef;
typedef const struct cf_dictionary *CFDictionaryRef;
typedef const struct cf_number *CFNumberRef;
typedef struct cf_runloop *CFRunLoopRef;
typedef struct cf_runloop_source *CFRunLoopSourceRef;
typedef struct cf_runloop_timer *CFRunLoopTimerRef;
typedef struct cf_file_descriptor *CFFileDescriptorRef;
typedef struct cf_bundle *CFBundleRef;
typedef const struct cf_url *CFURLRef;

/* Null stands for the default allocator, the only one there is. */
#define kCFAllocatorDefault ((CFAllocatorRef)0)
#define kCFNotFound ((CFIndex)-1)

#define kCFStringEncodingUTF8 ((CFStringEncoding)0x08000100)

typedef enum {
  kCFStringNormalizationFormD = 0,
  kCFStringNormalizationFormKD = 1,
  kCFStringNormalizationFormC = 2,
  kCFStringNormalizationFormKC = 3
} CFStringNormalizationForm;

/* Every object. Null is accepted and does nothing (0, null, false). */
CFTypeRef CFRetain(CFTypeRef cf);
void CFRelease(CFTypeRef cf);
CFIndex CFGetRetainCount(CFTypeRef cf);
CFTypeID CFGetTypeID(CFTypeRef cf);
/* Same type and same contents (strings by their text, numbers by value). */
Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2);
CFHashCode CFHash(CFTypeRef cf);
/* A string saying what the object is and holds; a string describes itself. */
CFStringRef CFCopyDescription(CFTypeRef cf);
/* Writes the description to stderr, with a newline. */
void CFShow(CFTypeRef obj);

/* Strings. Text is Unicode; lengths count UTF-16 units. */
CFTypeID CFStringGetTypeID(void);
/* An immortal string for a literal, the same object for the same text. */
#define CFSTR(cStr) __CFStringMakeConstantString("" cStr "")
CFStringRef __CFStringMakeConstantString(const char *cStr);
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
/* The string's own terminated UTF-8 bytes, valid while the string lives and
 * is not changed; null for any other encoding. */
const char *CFStringGetCStringPtr(CFStringRef str, CFStringEncoding encoding);
CFIndex CFStringGetLength(CFStringRef str);
/* Bytes that `length` UTF-16 units can take in `encoding`, without the
 * terminator; kCFNotFound for an unknown encoding or a length out of range. */
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
/* File names are bytes here: the representation is the UTF-8 text as it is. */
Boolean CFStringGetFileSystemRepresentation(CFStringRef string, char *buffer, CFIndex maxBufLen);
CFIndex CFStringGetMaximumSizeOfFileSystemRepresentation(CFStringRef string);
/* Null when the bytes are not UTF-8 (a name Linux allows but no string holds). */
CFStringRef CFStringCreateWithFileSystemRepresentation(CFAllocatorRef alloc, const char *buffer);

/* Arrays. */
typedef const void *(*CFArrayRetainCallBack)(CFAllocatorRef allocator, const void *value);
typedef void (*CFArrayReleaseCallBack)(CFAllocatorRef allocator, const void *value);
typedef CFStringRef (*CFArrayCopyDescriptionCallBack)(const void *value);
typedef Boolean (*CFArrayEqualCallBack)(const void *value1, const void *value2);
typedef struct {
  CFIndex version;
  CFArrayRetainCallBack retain;
  CFArrayReleaseCallBack release;
  CFArrayCopyDescriptionCallBack copyDescription;
  CFArrayEqualCallBack equal;
} CFArrayCallBacks;
/* Elements that are objects: retained while the array holds them. */
extern const CFArrayCallBacks kCFTypeArrayCallBacks;

CFTypeID CFArrayGetTypeID(void);
/* With null callbacks the array holds plain references it neither retains
 * nor releases; otherwise the callbacks' retain and release are called. */
CFArrayRef CFArrayCreate(CFAllocatorRef alloc, const void **values, CFIndex count,
                         const CFArrayCallBacks *callBacks);
/* `capacity` is a limit when positive (appends past it are refused), 0 means none. */
CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef alloc, CFIndex capacity,
                                       const CFArrayCallBacks *callBacks);
CFIndex CFArrayGetCount(CFArrayRef array);
/* Null for an index out of range. */
const void *CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);
/* No-ops on an immutable array, an index out of range, or when memory is short. */
void CFArrayAppendValue(CFMutableArrayRef array, const void *value);
/* An index equal to the count appends. */
void CFArraySetValueAtIndex(CFMutableArrayRef array, CFIndex index, const void *value);
void CFArrayInsertValueAtIndex(CFMutableArrayRef array, CFIndex index, const void *value);
void CFArrayRemoveValueAtIndex(CFMutableArrayRef array, CFIndex index);
void CFArrayRemoveAllValues(CFMutableArrayRef array);

/* Dictionaries (immutable), enough to read what event streams hand out. */
typedef const void *(*CFDictionaryRetainCallBack)(CFAllocatorRef allocator, const void *value);
typedef void (*CFDictionaryReleaseCallBack)(CFAllocatorRef allocator, const void *value);
typedef CFStringRef (*CFDictionaryCopyDescriptionCallBack)(const void *value);
typedef Boolean (*CFDictionaryEqualCallBack)(const void *value1, const void *value2);
typedef CFHashCode (*CFDictionaryHashCallBack)(const void *value);
typedef struct {
  CFIndex version;
  CFDictionaryRetainCallBack retain;
  CFDictionaryReleaseCallBack release;
  CFDictionaryCopyDescriptionCallBack copyDescription;
  CFDictionaryEqualCallBack equal;
  CFDictionaryHashCallBack hash;
} CFDictionaryKeyCallBacks;
typedef struct {
  CFIndex version;
  CFDictionaryRetainCallBack retain;
  CFDictionaryReleaseCallBack release;
  CFDictionaryCopyDescriptionCallBack copyDescription;
  CFDictionaryEqualCallBack equal;
} CFDictionaryValueCallBacks;
extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;

CFTypeID CFDictionaryGetTypeID(void);
/* Keys compare with the key callbacks' equal (by identity without one); a
 * key given twice keeps its last value. */
CFDictionaryRef CFDictionaryCreate(CFAllocatorRef allocator, const void **keys, const void **values,
                                   CFIndex numValues, const CFDictionaryKeyCallBacks *keyCallBacks,
                                   const CFDictionaryValueCallBacks *valueCallBacks);
CFIndex CFDictionaryGetCount(CFDictionaryRef theDict);
/* Null when the key is absent. */
const void *CFDictionaryGetValue(CFDictionaryRef theDict, const void *key);
Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef theDict, const void *key, const void **value);
Boolean CFDictionaryContainsKey(CFDictionaryRef theDict, const void *key);

/* Numbers: integers up to 64 bits and doubles. */
typedef enum {
  kCFNumberSInt8Type = 1,
  kCFNumberSInt16Type = 2,
  kCFNumberSInt32Type = 3,
  kCFNumberSInt64Type = 4,
  kCFNumberFloat32Type = 5,
  kCFNumberFloat64Type = 6,
  kCFNumberCharType = 7,
  kCFNumberShortType = 8,
  kCFNumberIntType = 9,
  kCFNumberLongType = 10,
  kCFNumberLongLongType = 11,
  kCFNumberFloatType = 12,
  kCFNumberDoubleType = 13,
  kCFNumberCFIndexType = 14,
  kCFNumberNSIntegerType = 15,
  kCFNumberCGFloatType = 16,
  kCFNumberMaxType = 16
} CFNumberType;
CFTypeID CFNumberGetTypeID(void);
/* Null for an unknown type or a null value pointer. */
CFNumberRef CFNumberCreate(CFAllocatorRef allocator, CFNumberType theType, const void *valuePtr);
/* The fixed-width type of its storage (kCFNumberIntType gives kCFNumberSInt32Type). */
CFNumberType CFNumberGetType(CFNumberRef number);
/* False when the value does not fit `theType` exactly (it is still stored,
 * converted); nothing is written for an unknown type. */
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void *valuePtr);

/* Universally unique ids, as the event service's journal names its history. */
typedef const struct cf_uuid *CFUUIDRef;
typedef struct {
  UInt8 byte0, byte1, byte2, byte3, byte4, byte5, byte6, byte7;
  UInt8 byte8, byte9, byte10, byte11, byte12, byte13, byte14, byte15;
} CFUUIDBytes;
CFTypeID CFUUIDGetTypeID(void);
CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef alloc, CFUUIDBytes bytes);
/* All zeros for null. */
CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid);
/* Upper-case hex in the 8-4-4-4-12 form; null for null. */
CFStringRef CFUUIDCreateString(CFAllocatorRef alloc, CFUUIDRef uuid);

/* File URLs, kept as their absolute path. */
CFTypeID CFURLGetTypeID(void);
/* A relative path is taken against the current folder; trailing slashes are
 * dropped. Null for no bytes or a NUL among them. */
CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef allocator, const UInt8 *buffer,
                                                 CFIndex bufLen, Boolean isDirectory);
Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean resolveAgainstBase, UInt8 *buffer,
                                         CFIndex maxBufLen);

/* Time. */
#define kCFAbsoluteTimeIntervalSince1970 978307200.0
CFAbsoluteTime CFAbsoluteTimeGetCurrent(void);

/* Run loops: one per thread, made on first use. A run loop runs in one mode
 * at a time and serves only the sources scheduled in that mode. */
typedef enum {
  kCFRunLoopRunFinished = 1, /* the mode has no sources */
  kCFRunLoopRunStopped = 2,
  kCFRunLoopRunTimedOut = 3,
  kCFRunLoopRunHandledSource = 4
} CFRunLoopRunResult;

extern const CFStringRef kCFRunLoopDefaultMode;
/* Scheduling in it schedules in every common mode; the default mode is one. */
extern const CFStringRef kCFRunLoopCommonModes;

CFTypeID CFRunLoopGetTypeID(void);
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

/* Sources of version 0: signalled by hand, performed on the loop's thread. */
typedef struct {
  CFIndex version;
  void *info;
  const void *(*retain)(const void *info);
  void (*release)(const void *info);
  CFStringRef (*copyDescription)(const void *info);
  Boolean (*equal)(const void *info1, const void *info2);
  CFHashCode (*hash)(const void *info);
  void (*schedule)(void *info, CFRunLoopRef rl, CFStringRef mode);
  void (*cancel)(void *info, CFRunLoopRef rl, CFStringRef mode);
  void (*perform)(void *info);
} CFRunLoopSourceContext;
CFTypeID CFRunLoopSourceGetTypeID(void);
/* Null unless the context is of version 0 with a perform callback. The
 * context is copied; its retain is called on info. */
CFRunLoopSourceRef CFRunLoopSourceCreate(CFAllocatorRef allocator, CFIndex order,
                                         CFRunLoopSourceContext *context);
/* The loop holds a reference while the source is added to it. */
void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFStringRef mode);
void CFRunLoopRemoveSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFStringRef mode);
Boolean CFRunLoopContainsSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFStringRef mode);
/* From any thread: the loops it is added to perform it once, soon. */
void CFRunLoopSourceSignal(CFRunLoopSourceRef source);
/* Removes it from every loop and mode; it is never performed again. */
void CFRunLoopSourceInvalidate(CFRunLoopSourceRef source);
Boolean CFRunLoopSourceIsValid(CFRunLoopSourceRef source);

/* Timers: one loop each, fired on its thread in the modes it is added in. */
typedef struct {
  CFIndex version;
  void *info;
  const void *(*retain)(const void *info);
  void (*release)(const void *info);
  CFStringRef (*copyDescription)(const void *info);
} CFRunLoopTimerContext;
typedef void (*CFRunLoopTimerCallBack)(CFRunLoopTimerRef timer, void *info);
CFTypeID CFRunLoopTimerGetTypeID(void);
/* Fires first at `fireDate`, then every `interval` seconds when positive;
 * a timer that does not repeat is invalidated once it has fired. */
CFRunLoopTimerRef CFRunLoopTimerCreate(CFAllocatorRef allocator, CFAbsoluteTime fireDate,
                                       CFTimeInterval interval, CFOptionFlags flags, CFIndex order,
                                       CFRunLoopTimerCallBack callout,
                                       CFRunLoopTimerContext *context);
void CFRunLoopAddTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFStringRef mode);
void CFRunLoopRemoveTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFStringRef mode);
void CFRunLoopTimerInvalidate(CFRunLoopTimerRef timer);
Boolean CFRunLoopTimerIsValid(CFRunLoopTimerRef timer);
CFAbsoluteTime CFRunLoopTimerGetNextFireDate(CFRunLoopTimerRef timer);
void CFRunLoopTimerSetNextFireDate(CFRunLoopTimerRef timer, CFAbsoluteTime fireDate);
CFTimeInterval CFRunLoopTimerGetInterval(CFRunLoopTimerRef timer);

/* Descriptor sources: a callback when a descriptor is readable or writable.
 * Each enabled callback fires once, then must be enabled again. */
enum { kCFFileDescriptorReadCallBack = 1UL << 0, kCFFileDescriptorWriteCallBack = 1UL << 1 };
typedef int CFFileDescriptorNativeDescriptor;
typedef struct {
  CFIndex version;
  void *info;
  void *(*retain)(void *info);
  void (*release)(void *info);
  CFStringRef (*copyDescription)(void *info);
} CFFileDescriptorContext;
typedef void (*CFFileDescriptorCallBack)(CFFileDescriptorRef f, CFOptionFlags callBackTypes,
                                         void *info);
CFTypeID CFFileDescriptorGetTypeID(void);
/* Null for a negative descriptor, no callback, or no system resources. */
CFFileDescriptorRef CFFileDescriptorCreate(CFAllocatorRef allocator,
                                           CFFileDescriptorNativeDescriptor fd,
                                           Boolean closeOnInvalidate,
                                           CFFileDescriptorCallBack callout,
                                           const CFFileDescriptorContext *context);
CFFileDescriptorNativeDescriptor CFFileDescriptorGetNativeDescriptor(CFFileDescriptorRef f);
void CFFileDescriptorEnableCallBacks(CFFileDescriptorRef f, CFOptionFlags callBackTypes);
void CFFileDescriptorDisableCallBacks(CFFileDescriptorRef f, CFOptionFlags callBackTypes);
/* One source per descriptor object, serving one loop; the same source each call. */
CFRunLoopSourceRef CFFileDescriptorCreateRunLoopSource(CFAllocatorRef allocator,
                                                       CFFileDescriptorRef f, CFIndex order);
void CFFileDescriptorInvalidate(CFFileDescriptorRef f);
Boolean CFFileDescriptorIsValid(CFFileDescriptorRef f);

/* The host application's bundle (see the platform layer's documentation for
 * what that is on this system). Not owned by the caller. */
CFTypeID CFBundleGetTypeID(void);
CFBundleRef CFBundleGetMainBundle(void);
CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle);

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
