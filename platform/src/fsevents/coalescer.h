// When a stream's gathered changes are due. Without NoDefer the first change
// of a batch starts the latency timer and the batch goes when it runs out.
// With NoDefer the first change after a quiet spell longer than the latency
// goes at once, and later ones are gathered for the latency.
#pragma once

#include <chrono>

namespace platform::fsevents {

class Coalescer {
 public:
  using Clock = std::chrono::steady_clock;

  Coalescer(Clock::duration latency, bool no_defer) : latency_(latency), no_defer_(no_defer) {}

  // A change arrived at `now`.
  void changed(Clock::time_point now);
  // The gathered batch was handed over at `now`.
  void flushed(Clock::time_point now);
  // Forgets the batch under way (the stream stopped).
  void clear() { pending_ = false; }
  bool pending() const { return pending_; }
  Clock::duration latency() const { return latency_; }
  // Meaningful while pending().
  Clock::time_point deadline() const { return deadline_; }
  // From when on a change would be due at once (the first of a quiet spell,
  // or any change at latency zero); max() when not in sight.
  Clock::time_point quiet_from() const;

 private:
  Clock::duration latency_;
  bool no_defer_;
  bool pending_ = false;
  bool seen_any_ = false;
  Clock::time_point deadline_{};
  Clock::time_point last_change_{};
  Clock::time_point last_flush_{};
};

}  // namespace platform::fsevents
