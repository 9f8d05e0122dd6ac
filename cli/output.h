// Standard output, written once per run-loop wakeup rather than per line, so
// a pipe reader sees each batch as soon as it is delivered.
#pragma once

#include <optional>
#include <string>

#include "record_format.h"
#include "record_template.h"

namespace dirsentry_cli {

class Output {
 public:
  Output(OutputFormat format, const std::optional<RecordTemplate> &layout)
      : format_(format), layout_(layout) {}

  void add(const Notification &n);

  enum class FlushResult { kWritten, kReaderGone, kFailed };
  // Writes everything added since the last flush; errno tells why it failed.
  FlushResult flush();

 private:
  OutputFormat format_;
  const std::optional<RecordTemplate> &layout_;
  std::string pending_;
};

}  // namespace dirsentry_cli
