#include "collapsed_root.h"

#include <sys/stat.h>

namespace platform::fsevents {

ChangeEvent collapsed_root(const std::string &event_path, bool file_level) {
  ChangeEvent event{event_path,
                    kFSEventStreamEventFlagMustScanSubDirs | kFSEventStreamEventFlagUserDropped, 0};
  if (event_path.size() < 2) return event;
  const std::string path = event_path.substr(0, event_path.size() - 1);
  struct stat st;
  // A root not there is watched as a folder might be put there: named as one.
  if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return event;
  event.path = path;
  if (!file_level) return event;
  if (lstat(path.c_str(), &st) != 0) {
    event.flags |= kFSEventStreamEventFlagItemIsFile;  // gone since: a file when last seen
    return event;
  }
  event.flags |= S_ISLNK(st.st_mode) ? kFSEventStreamEventFlagItemIsSymlink
                                     : kFSEventStreamEventFlagItemIsFile;
  if (st.st_nlink > 1) event.flags |= kFSEventStreamEventFlagItemIsHardlink;
  event.inode = st.st_ino;
  return event;
}

}  // namespace platform::fsevents
