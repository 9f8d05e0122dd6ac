/* The system versions programs test in #if. This layer answers as 10.13,
 * the newest version whose behaviour it gives (the version
 * CFOperatingSystemVersionGet reports); availability annotations expand to
 * nothing, since every call declared here is there at run time. */
#ifndef DSPLATFORM_COMPAT_AVAILABILITY_H
#define DSPLATFORM_COMPAT_AVAILABILITY_H

#define __MAC_10_0 1000
#define __MAC_10_1 1010
#define __MAC_10_2 1020
#define __MAC_10_3 1030
#define __MAC_10_4 1040
#define __MAC_10_5 1050
#define __MAC_10_6 1060
#define __MAC_10_7 1070
#define __MAC_10_8 1080
#define __MAC_10_9 1090
#define __MAC_10_10 101000
#define __MAC_10_11 101100
#define __MAC_10_12 101200
#define __MAC_10_13 101300

#define __MAC_OS_X_VERSION_MIN_REQUIRED __MAC_10_13
#define __MAC_OS_X_VERSION_MAX_ALLOWED __MAC_10_13

#define __OSX_AVAILABLE_STARTING(mac, ios)
#define __OSX_AVAILABLE_BUT_DEPRECATED(macIntro, macDep, iosIntro, iosDep)
#define __OSX_AVAILABLE(version)
#define __OSX_DEPRECATED(intro, dep)
#define API_AVAILABLE(...)
#define API_DEPRECATED(...)
#define API_UNAVAILABLE(...)

#endif
