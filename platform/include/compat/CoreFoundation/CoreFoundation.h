/* Where programs written for the desktop platform include CoreFoundation
 * from: this layer's declarations, under the name they look for. */
#ifndef DSPLATFORM_COMPAT_COREFOUNDATION_H
#define DSPLATFORM_COMPAT_COREFOUNDATION_H

#include <AvailabilityMacros.h>
#include <platform/CoreFoundation.h>
/* Such programs use C's true and false without including it themselves. */
#include <stdbool.h>

#endif
