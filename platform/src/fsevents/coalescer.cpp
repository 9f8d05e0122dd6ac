#include "coalescer.h"

#include <algorithm>

namespace platform::fsevents {

void Coalescer::changed(Clock::time_point now) {
  if (!pending_) {
    pending_ = true;
    if (!no_defer_)
      deadline_ = now + latency_;
    else if (!seen_any_ || now - last_change_ > latency_)
      deadline_ = now;
    else
      deadline_ = std::max(now, last_flush_ + latency_);
  }
  seen_any_ = true;
  last_change_ = now;
}

void Coalescer::flushed(Clock::time_point now) {
  pending_ = false;
  last_flush_ = now;
}

}  // namespace platform::fsevents
