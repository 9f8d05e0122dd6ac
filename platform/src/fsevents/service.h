// The layer's one service thread, started with the first stream: it waits on
// every started stream's kernel descriptors, crawls, watches the mount table
// and hands due batches to the streams. It looks at a client only when there
// is something to do for it: just attached, read from, woken by name, still
// crawling, or at the time its flush() last named.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "backend.h"

namespace platform::fsevents {

// What the service drives; all calls come on the service thread. A client
// may also read its descriptors on its own run-loop thread, which has the
// first claim on them while it waits (see runloop_add_descriptor): the
// service waits on them too, for when that thread is busy.
class ServiceClient {
 public:
  using Clock = std::chrono::steady_clock;

  // Its backends' descriptors, fixed while attached.
  virtual std::vector<int> descriptors() const = 0;
  // Reads what its descriptors hold: the records it took when that emptied
  // them, else 0 (as Backend::read_events).
  virtual std::size_t read_events() = 0;
  // Moves its backends' crawls on; true to be called again without waiting.
  virtual bool crawl(std::size_t budget) = 0;
  // Hands over what is due at `now`; returns when it is next due
  // (Clock::time_point::max() when nothing is pending).
  virtual Clock::time_point flush(Clock::time_point now) = 0;
  // Gives the first read of a quiet spell back to the run-loop thread, once
  // that spell has begun (flush() counts its start among its due times).
  // True when it did: the service then queues behind it on the descriptors.
  virtual bool hand_back(Clock::time_point now) = 0;
  virtual void mounts_changed(const std::vector<std::string> &mounted,
                              const std::vector<std::string> &unmounted) = 0;

 protected:
  ~ServiceClient() = default;
};

// Thread-safe. False when the service cannot run (no thread or descriptors).
bool service_attach(ServiceClient &client);
// Thread-safe: the service calls `client`'s crawl(), flush() and hand_back()
// soon: work for it has come in from another thread (a crawl's results,
// records another client's read routed to it), or its flush is due sooner
// than flush() last said. Nothing for a client not attached.
void service_wake(ServiceClient &client);
// Returns once the service will no longer call or touch `client`. Not to be
// called from the service thread.
void service_detach(ServiceClient &client);

}  // namespace platform::fsevents
