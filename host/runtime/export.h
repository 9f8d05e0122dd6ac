#pragma once

// Marks a definition of the host interface for export from libdshost.
#define HOST_EXPORT __attribute__((visibility("default")))
