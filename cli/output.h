// Standard output, written once per run-loop wakeup rather than per line, so
// a pipe reader sees each batch as soon as it is delivered.
#pragma once

#include <string>

#include "record_format.h"

namespace dirsentry_cli {

class Output {
 public:
  explicit Output(OutputFormat format) : format_(format) {}

  void add(const Notification &n) { append_record(pending_, format_, n); }

  enum class FlushResult { kWritten, kReaderGone, kFailed };
  // Writes everything added since the last flush; errno tells why it failed.
  FlushResult flush();

 private:
  OutputFormat format_;
  std::string pending_;
};

}  // namespace dirsentry_cli
