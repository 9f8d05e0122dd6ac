// Lowers the kernel's per-instance inotify queue length (and fanotify's,
// where the kernel has the setting) while it lives, and restores it
// afterwards. The limit is fixed for an instance when it is made,
// so only instances made during the guard's life get the low one.
#pragma once

class InotifyQueueLimit {
 public:
  explicit InotifyQueueLimit(long events);
  ~InotifyQueueLimit();
  InotifyQueueLimit(const InotifyQueueLimit &) = delete;
  InotifyQueueLimit &operator=(const InotifyQueueLimit &) = delete;

  // False when the limit could not be changed (not root, read-only /proc).
  bool applied() const { return saved_ > 0; }

 private:
  long saved_ = 0;
  long saved_fanotify_ = 0;
};
