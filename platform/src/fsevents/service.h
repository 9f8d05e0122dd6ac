// The layer's one service thread, started with the first stream: it waits on
// every started stream's kernel descriptors, crawls, watches the mount table
// and hands due batches to the streams.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "backend.h"

namespace platform::fsevents {

// What the service drives; all calls come on the service thread.
class ServiceClient {
 public:
  using Clock = std::chrono::steady_clock;

  virtual const std::vector<Backend *> &backends() const = 0;
  // Hands over what is due at `now`; returns when it is next due
  // (Clock::time_point::max() when nothing is pending).
  virtual Clock::time_point flush(Clock::time_point now) = 0;
  virtual void mounts_changed(const std::vector<std::string> &mounted,
                              const std::vector<std::string> &unmounted) = 0;

 protected:
  ~ServiceClient() = default;
};

// Thread-safe. False when the service cannot run (no thread or descriptors).
bool service_attach(ServiceClient &client);
// Thread-safe: makes the service look at its clients' backends again (a
// backend's helper threads have finished work for it).
void service_wake();
// Returns once the service will no longer call or touch `client`. Not to be
// called from the service thread.
void service_detach(ServiceClient &client);

}  // namespace platform::fsevents
