// A fresh folder under /tmp for one test, removed with everything in it,
// however deep, when it goes.
#pragma once

#include <string>

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  // The folder's canonical path, without a final "/".
  const std::string &path() const { return path_; }
  // path()/relative
  std::string operator/(const std::string &relative) const { return path_ + "/" + relative; }
  // Each makes path()/relative, parents included, and returns its full path.
  std::string make_folder(const std::string &relative) const;
  std::string make_file(const std::string &relative, const std::string &text = "content") const;
  std::string make_symlink(const std::string &relative, const std::string &target) const;

 private:
  std::string path_;
};
