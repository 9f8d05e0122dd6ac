/* Releases a string twice in a process whose free never takes a block back,
 * so freed memory keeps exactly what the library left in it: nothing but the
 * library's own poisoning can catch the second release. */
#include <platform/CoreFoundation.h>

/* Replaces the C library's free for the whole process, the library's calls
 * included, so it must be exported. */
__attribute__((visibility("default"))) void free(void *block) { (void)block; }

int main(void) {
  CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, "twice", kCFStringEncodingUTF8);
  CFRelease(s);
  CFRelease(s);
  return 0; /* reached only when the second release went unnoticed */
}
