// A platform stream of its own on the churned tree, beside the plug-in's: it
// tells whether events were lost, so a run can show that it overflowed.
#pragma once

#include <platform/FSEvents.h>

#include <string>

class ProbeStream {
 public:
  explicit ProbeStream(const std::string &folder);
  ~ProbeStream();
  ProbeStream(const ProbeStream &) = delete;
  ProbeStream &operator=(const ProbeStream &) = delete;

  FSEventStreamRef stream() const { return stream_; }
  long events() const { return events_; }
  long rescans() const { return rescans_; }
  long kernel_drops() const { return kernel_drops_; }
  long user_drops() const { return user_drops_; }

 private:
  static void callback(ConstFSEventStreamRef, void *info, size_t count, void *paths,
                       const FSEventStreamEventFlags flags[], const FSEventStreamEventId ids[]);

  FSEventStreamRef stream_ = nullptr;
  long events_ = 0;
  long rescans_ = 0;
  long kernel_drops_ = 0;
  long user_drops_ = 0;
};
