/*
 * Fixes a batch's deadline at its first change; later changes only move last_change_, and
 * flushed() ends the batch and dates the next NoDefer one.
 */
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

Coalescer::Clock::time_point Coalescer::quiet_from() const {
  if (pending_) return Clock::time_point::max();
  if (latency_ == latency_.zero() || (no_defer_ && !seen_any_)) return Clock::time_point::min();
  if (!no_defer_) return Clock::time_point::max();
  // One tick more because changed() wants a gap strictly longer than the latency: last change at
  // 100, latency 50, gives 151.
  return last_change_ + latency_ + Clock::duration(1);
}

void Coalescer::flushed(Clock::time_point now) {
  pending_ = false;
  last_flush_ = now;
}

}  // namespace platform::fsevents
