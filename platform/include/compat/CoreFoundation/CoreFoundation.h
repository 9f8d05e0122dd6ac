/* Where programs written for the desktop platform include CoreFoundation
 * from: this layer's declarations, under the name they look for. */
#ifndef DSPLATFORM_COMPAT_COREFOUNDATION_H
#define DSPLATFORM_COMPAT_COREFOUNDATION_H

/* Such programs call the C library having included nothing but this header,
 * which on the desktop platform brings in these. */
#include <assert.h>
#include <ctype.h>
#include <errno.h>
#include <float.h>
#include <inttypes.h>
#include <limits.h>
#include <locale.h>
#include <math.h>
#include <setjmp.h>
#include <signal.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>

#include <AvailabilityMacros.h>
#include <platform/CoreFoundation.h>

#endif
