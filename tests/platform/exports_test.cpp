// The shared library offers its C interface by name, and nothing internal.
#include <dlfcn.h>
#include <gtest/gtest.h>

namespace {

// Loads the built library at run time and looks names up in it, as a program that binds to it
// without linking would. Both directions matter: a listed name that is gone breaks such programs,
// and an internal one that can be found could come to be relied on.
TEST(Exports, CInterfaceIsFoundByNameInternalsAreNot) {
  // RTLD_NOW resolves the library's undefined functions during the load, so a missing one fails
  // here with dlerror's text and not at a later call. RTLD_LOCAL keeps its symbols out of the
  // lookups of libraries loaded afterwards.
  void *library = dlopen(DSPLATFORM_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  // Functions and data, such as kCFRunLoopDefaultMode, stand side by side: dlsym finds both kinds,
  // and only the address is looked at.
  for (const char *name : {"CFRetain",
                           "CFRelease",
                           "CFGetRetainCount",
                           "CFStringCreateWithCString",
                           "CFStringCreateMutableCopy",
                           "CFStringNormalize",
                           "CFStringGetCString",
                           "CFStringGetLength",
                           "CFArrayCreate",
                           "CFArrayGetCount",
                           "CFArrayGetValueAtIndex",
                           "kCFRunLoopDefaultMode",
                           "CFRunLoopGetCurrent",
                           "CFRunLoopGetMain",
                           "CFRunLoopRun",
                           "CFRunLoopRunInMode",
                           "CFRunLoopStop",
                           "CFRunLoopWakeUp",
                           "CFBundleGetMainBundle",
                           "CFBundleCopyBundleURL",
                           "CFURLGetFileSystemRepresentation",
                           "CFOperatingSystemVersionGet",
                           "FSEventStreamSetExclusionPaths",
                           "platform_set_system_version",
                           "platform_reset_system_version",
                           "platform_set_main_bundle_path",
                           "platform_reset_main_bundle",
                           "__CFStringMakeConstantString",
                           "kCFTypeArrayCallBacks",
                           "kCFTypeDictionaryKeyCallBacks",
                           "kCFRunLoopCommonModes",
                           "CFArrayCreateMutable",
                           "CFDictionaryGetValue",
                           "CFNumberGetValue",
                           "CFRunLoopSourceCreate",
                           "CFRunLoopTimerCreate",
                           "CFFileDescriptorCreateRunLoopSource",
                           "CFAbsoluteTimeGetCurrent",
                           "CFShow",
                           "dispatch_queue_create",
                           "dispatch_async",
                           "dispatch_sync_f",
                           "dispatch_semaphore_wait",
                           "dispatch_time",
                           "FSEventStreamFlushSync",
                           "FSEventStreamSetDispatchQueue",
                           "FSEventStreamCreateRelativeToDevice",
                           "FSEventsGetCurrentEventId"}) {
    // EXPECT lets the loop go on, so one run names every missing symbol.
    EXPECT_NE(dlsym(library, name), nullptr) << name;
  }
  // C++ functions are known to the linker by mangled names, which include namespace and parameter
  // types. A renamed function or changed parameter gives another name, so its entry has to follow,
  // or the lookup finds nothing for the wrong reason.
  for (const char *name :
       {"_ZN8platform18runloop_add_sourceEP10cf_runloopPNS_13RunLoopSourceEPK9cf_string",
        "_ZN8platform14runloop_signalEP10cf_runloopPNS_13RunLoopSourceE",
        "_ZN8platform2cf9scan_utf8EPKcm"}) {
    EXPECT_EQ(dlsym(library, name), nullptr) << name;
  }
  dlclose(library);
}

}  // namespace
