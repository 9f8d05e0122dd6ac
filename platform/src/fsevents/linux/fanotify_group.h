// One fanotify group per kind (its init flags) for the whole process, shared
// by the backends of every stream: groups per user are few (128 by default),
// and a thousand of them take seconds to let go of. Each backend is a member.
// While a group has one member, that member reads the group's descriptor
// itself: every record is its own, and its marks are the group's. From the
// second member on, the service thread reads the group (and so may any
// member that reads its own records); each record goes to the members it
// concerns only, by its directory's key, and wakes them through an eventfd
// of their own. Marks are counted per member: a mark goes when the last
// member that placed it lets go of it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::fsevents {

class FanotifyGroup;

class FanotifyMember {
 public:
  // What a member tells of itself when others join it: `each` is given every
  // key whose records concern it, and whether it holds that folder's mark.
  // Called only from this member's own calls.
  using EachKey = std::function<void(std::string_view key, bool marked)>;
  using Keys = std::function<void(const EachKey &each)>;

  // A member of the group made with `init` flags, or null (errno set) when
  // no group or descriptor can be had.
  static std::unique_ptr<FanotifyMember> join(unsigned init, Keys keys);
  // Lets go of whatever it still holds, without the paths to unmark
  // folders by (a group's last member takes every mark with it).
  ~FanotifyMember();
  FanotifyMember(const FanotifyMember &) = delete;
  FanotifyMember &operator=(const FanotifyMember &) = delete;

  // Readable when records may have come for this member: its eventfd, and
  // for the group's first member its copy of the group's descriptor (which
  // it reads itself while it is alone).
  std::vector<int> descriptors() const {
    if (alone_fd_ < 0) return {wake_};
    return {alone_fd_, wake_};
  }

  // Its root through its links, as the kernel names folders ("" while it
  // has none): records of folders found at or below it, on a file system it
  // has marked whole, concern it.
  void set_root(std::string real_root);
  // Records of the directory `key` concern this member.
  void learn(std::string_view key);
  // Marks the folder open as `fd`, whose key is `key`, for this member.
  bool mark_folder(int fd, std::string_view key);
  // Marks the whole file system of `fd` (id `fsid`) for this member.
  bool mark_file_system(int fd, std::string_view fsid);
  void release_file_system(std::string_view fsid);
  // Where the folder of a key this member marked may be found now (an
  // absolute path), or "" when not known.
  using PathOf = std::function<std::string(std::string_view key)>;
  // Lets go of the folders' marks; those no other member holds are removed.
  void release_folders(const PathOf &path_of);
  // Lets go of every mark and route: as a member just joined.
  void release_all(const PathOf &path_of);

  struct Taken {
    std::string records;   // whole kernel records, as read
    bool drained = false;  // the kernel's queue was emptied
    bool lost = false;     // records were malformed: what they said is unknown
  };
  // Reads what the kernel has queued (for every member) and takes this
  // member's records.
  Taken take();

 private:
  friend class FanotifyGroup;
  FanotifyMember() = default;

  std::shared_ptr<FanotifyGroup> group_;
  int wake_ = -1;
  int alone_fd_ = -1;  // the group's descriptor, for its first member
  // The rest is the group's, under its lock.
  std::string root_;
  Keys keys_;
  std::string inbox_;
  bool signalled_ = false;
  bool lost_ = false;
};

}  // namespace platform::fsevents
