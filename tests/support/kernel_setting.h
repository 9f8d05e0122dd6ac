// One kernel setting under /proc/sys changed for as long as the object lives,
// and put back as it was when it goes, also when the test fails. A test that
// makes one must be discovered with LOWERS_LIMITS (tests/kernel_limits.cmake).
// Header-only, for test programs that do not link the shared support.
#pragma once

#include <fstream>
#include <string>

class KernelSetting {
 public:
  // `name` as sysctl spells it: "fs.inotify.max_user_watches".
  KernelSetting(const std::string &name, long value) : file_("/proc/sys/" + name) {
    for (char &c : file_)
      if (c == '.') c = '/';
    std::ifstream in(file_);
    if (!(in >> saved_)) saved_ = -1;
    if (saved_ >= 0 && !write(value)) saved_ = -1;
  }
  ~KernelSetting() {
    if (saved_ >= 0) write(saved_);
  }
  KernelSetting(const KernelSetting &) = delete;
  KernelSetting &operator=(const KernelSetting &) = delete;

  // False when the setting could not be changed (not root, read-only /proc).
  bool applied() const { return saved_ >= 0; }

 private:
  bool write(long value) const {
    std::ofstream out(file_);
    out << value << '\n';
    out.flush();
    return static_cast<bool>(out);
  }

  std::string file_;
  long saved_ = -1;
};
