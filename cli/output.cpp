/*
 * Gathers records in memory and hands them to standard output in batches: add() only appends, and
 * nothing is written until flush() runs.
 */
#include "output.h"

#include <unistd.h>

#include <cerrno>

namespace dirsentry_cli {

void Output::add(const Notification &n) {
  if (!layout_) return append_record(pending_, format_, n);
  bool raw = format_ == OutputFormat::kNull;
  layout_->append(pending_, n, !raw);
  pending_ += raw ? '\0' : '\n';
}

Output::FlushResult Output::flush() {
  size_t done = 0;
  while (done < pending_.size()) {
    ssize_t n = write(STDOUT_FILENO, pending_.data() + done, pending_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      pending_.clear();
      return errno == EPIPE ? FlushResult::kReaderGone : FlushResult::kFailed;
    }
    // A write may take only part of the batch, so the loop resumes after the bytes already
    // accepted.
    done += static_cast<size_t>(n);
  }
  pending_.clear();
  return FlushResult::kWritten;
}

}  // namespace dirsentry_cli
