// Internal: marks the definitions of the C functions and constants this
// library offers. Everything else stays hidden.
#pragma once

#define PLATFORM_EXPORT __attribute__((visibility("default")))
