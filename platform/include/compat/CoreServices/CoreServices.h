/* Where programs written for the desktop platform include the file-system
 * event service from. */
#ifndef DSPLATFORM_COMPAT_CORESERVICES_H
#define DSPLATFORM_COMPAT_CORESERVICES_H

#include <CoreFoundation/CoreFoundation.h>
/* POSIX as the desktop platform's event service header brings it in. */
#include <pthread.h>
#include <unistd.h>

#include <platform/FSEvents.h>

#endif
