// Event batches handed to one of the module's streams as the platform hands
// them, so that dispatch is tested without waiting on the kernel.
#pragma once

#include <dirsentry.h>

#include <string>
#include <vector>

struct BatchEvent {
  std::string path;
  FSEventStreamEventFlags flags;
};

// Calls the stream's callback with the batch (as CFStrings); `stream` may be
// null.
void deliver_batch(fseventstream *stream, const std::vector<BatchEvent> &events);
