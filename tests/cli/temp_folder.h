// A fresh folder under /tmp for one test, removed with everything in it.
#pragma once

#include <string>

class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder &) = delete;
  TempFolder &operator=(const TempFolder &) = delete;

  const std::string &path() const { return path_; }
  // path() + "/" + relative
  std::string at(const std::string &relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

void make_folder(const std::string &path);
void write_file(const std::string &path);
