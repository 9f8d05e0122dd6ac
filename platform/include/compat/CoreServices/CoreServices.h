/* Where programs written for the desktop platform include the file-system
 * event service from. */
#ifndef DSPLATFORM_COMPAT_CORESERVICES_H
#define DSPLATFORM_COMPAT_CORESERVICES_H

#include <CoreFoundation/CoreFoundation.h>
#include <platform/FSEvents.h>

#endif
