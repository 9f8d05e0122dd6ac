/* Where programs written for the desktop platform include dispatch from. */
#ifndef DSPLATFORM_COMPAT_DISPATCH_H
#define DSPLATFORM_COMPAT_DISPATCH_H

#include <platform/dispatch.h>

#endif
