// A root that names a file (or a link to one): the folder holding the file
// is watched alone, for the file's own entry, and the path is also watched
// as a folder tree that is not there yet, so that a folder put in the
// file's place is crawled and reported (with RootChanged) like any root that
// appears, and a file put back in its place is watched as a file again.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "../backend.h"

namespace platform::fsevents {
namespace {

constexpr FSEventStreamEventFlags kItemKinds =
    kFSEventStreamEventFlagItemCreated | kFSEventStreamEventFlagItemRemoved |
    kFSEventStreamEventFlagItemRenamed | kFSEventStreamEventFlagItemModified |
    kFSEventStreamEventFlagItemInodeMetaMod;

class FileRootBackend final : public Backend {
 public:
  FileRootBackend(BackendSpec setup, RootBackendSink &sink, std::string folder, std::string name)
      : sink_(sink),
        root_(setup.root),
        name_(std::move(name)),
        entry_sink_(*this),
        tree_sink_(*this) {
    BackendSpec entry{
        std::move(folder),
        (setup.flags | kFSEventStreamCreateFlagFileEvents) & ~kFSEventStreamCreateFlagWatchRoot,
        Reach::folder,
        {},
        {},
        false};
    setup.flags |= kFSEventStreamCreateFlagWatchRoot;
    entry_ = make_backend(std::move(entry), entry_sink_);
    tree_ = make_backend(std::move(setup), tree_sink_);
  }

  const char *name() const override { return entry_->name(); }
  FSEventStreamCreateFlags honoured_flags() const override {
    return entry_->honoured_flags() & tree_->honoured_flags();
  }
  bool start() override {
    failed_ = !entry_->start() ? entry_.get() : !tree_->start() ? tree_.get() : nullptr;
    return failed_ == nullptr;
  }
  PlatformUnwatchedCause start_failure() const override { return failed_->start_failure(); }
  std::vector<int> descriptors() const override {
    std::vector<int> fds = entry_->descriptors();
    for (int fd : tree_->descriptors()) fds.push_back(fd);
    return fds;
  }
  std::size_t read_events() override {
    const std::size_t entry_drained = entry_->read_events();
    return tree_->read_events() + entry_drained;
  }
  std::size_t read_ready(std::span<const int> ready) override {
    const std::size_t entry_drained = entry_->read_ready(ready);
    return tree_->read_ready(ready) + entry_drained;
  }
  bool crawl_pending() const override { return entry_->crawl_pending() || tree_->crawl_pending(); }
  bool crawl(std::size_t budget) override {
    const bool entry_more = entry_->crawl(budget);
    return tree_->crawl(budget) || entry_more;
  }
  void rescan(std::string_view folder) override { tree_->rescan(folder); }
  long watched_folders() const override { return tree_->watched_folders(); }
  bool is_ready() const override { return entry_->is_ready() && tree_->is_ready(); }

 private:
  // What is said of the file's entry in its folder: the file's own changes.
  class EntrySink final : public BackendSink {
   public:
    explicit EntrySink(FileRootBackend &owner) : owner_(owner) {}
    void folder_changed(std::string_view, bool) override {}
    void item_changed(std::string_view folder, std::string_view name, FSEventStreamEventFlags flags,
                      bool is_dir, bool self) override {
      // A folder in the file's place is the tree's to tell.
      if (folder.empty() && name == owner_.name_ && !is_dir) owner_.file_changed(flags, self);
    }
    void item_renamed(std::string_view from_folder, std::string_view from_name,
                      std::string_view to_folder, std::string_view to_name, bool is_dir,
                      bool self) override {
      if (is_dir) return;
      if ((from_folder.empty() && from_name == owner_.name_) ||
          (to_folder.empty() && to_name == owner_.name_))
        owner_.file_changed(kFSEventStreamEventFlagItemRenamed, self);
    }
    // Whatever its folder lost may be the file's.
    void events_lost(std::string_view, Drop cause) override { owner_.root_lost("", cause); }
    void folder_unwatched(std::string_view, int error) override {
      owner_.root_unwatched("", error);
    }
    void root_changed() override {}
    void mount_changed(std::string_view, bool) override {}
    std::uint64_t batch_epoch() const override { return owner_.sink_.batch_epoch(); }
    void crawl_due() override { owner_.sink_.crawl_due(); }

   private:
    FileRootBackend &owner_;
  };

  // The path as a folder: silent while it is a file.
  class TreeSink final : public BackendSink {
   public:
    explicit TreeSink(FileRootBackend &owner) : owner_(owner), sink_(owner.sink_) {}
    void folder_changed(std::string_view folder, bool self) override {
      sink_.folder_changed(folder, self);
    }
    void item_changed(std::string_view folder, std::string_view name, FSEventStreamEventFlags flags,
                      bool is_dir, bool self) override {
      sink_.item_changed(folder, name, flags, is_dir, self);
    }
    void item_renamed(std::string_view from_folder, std::string_view from_name,
                      std::string_view to_folder, std::string_view to_name, bool is_dir,
                      bool self) override {
      sink_.item_renamed(from_folder, from_name, to_folder, to_name, is_dir, self);
    }
    void events_lost(std::string_view folder, Drop cause) override {
      owner_.root_lost(folder, cause);
    }
    void folder_unwatched(std::string_view folder, int error) override {
      owner_.root_unwatched(folder, error);
    }
    void root_changed() override { sink_.root_changed(); }
    void mount_changed(std::string_view folder, bool mounted) override {
      sink_.mount_changed(folder, mounted);
    }
    std::uint64_t batch_epoch() const override { return sink_.batch_epoch(); }
    void crawl_due() override { sink_.crawl_due(); }

   private:
    FileRootBackend &owner_;
    BackendSink &sink_;
  };

  // What was lost at the root is the file's while the path is not a folder.
  bool a_folder_now() const {
    struct stat st;
    return stat(root_.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  void root_lost(std::string_view folder, Drop cause) {
    if (folder.empty() && !a_folder_now())
      sink_.file_events_lost(cause);
    else
      sink_.events_lost(folder, cause);
  }
  void root_unwatched(std::string_view folder, int error) {
    if (folder.empty() && !a_folder_now())
      sink_.file_unwatched(error);
    else
      sink_.folder_unwatched(folder, error);
  }

  void file_changed(FSEventStreamEventFlags flags, bool self) {
    if (flags & kItemKinds) sink_.item_changed("", "", flags & kItemKinds, false, self);
  }

  RootBackendSink &sink_;
  const std::string root_;  // the path, as the stream names it
  const std::string name_;  // the file's name in the folder watched for it
  EntrySink entry_sink_;
  TreeSink tree_sink_;
  std::unique_ptr<Backend> entry_, tree_;
  const Backend *failed_ = nullptr;  // the one whose start failed
};

// A root that is neither a file nor a folder: nothing to watch.
class RefusedBackend final : public Backend {
 public:
  const char *name() const override { return "none"; }
  FSEventStreamCreateFlags honoured_flags() const override { return 0; }
  bool start() override {
    errno = EINVAL;
    return false;
  }
  PlatformUnwatchedCause start_failure() const override { return kPlatformUnwatchedOtherCause; }
  std::vector<int> descriptors() const override { return {}; }
  std::size_t read_events() override { return 0; }
  bool crawl_pending() const override { return false; }
  bool crawl(std::size_t) override { return false; }
  void rescan(std::string_view) override {}
  long watched_folders() const override { return 0; }
  bool is_ready() const override { return false; }
};

}  // namespace

std::unique_ptr<Backend> make_root_backend(BackendSpec setup, RootBackendSink &sink) {
  struct stat st;
  // Not there, or a folder: a folder root, as it always was.
  if (setup.folder || stat(setup.root.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
    return make_backend(std::move(setup), sink);
  if (!S_ISREG(st.st_mode)) return std::make_unique<RefusedBackend>();
  // A link is followed: the file it names is watched, under the root's path.
  char *real = realpath(setup.root.c_str(), nullptr);
  if (!real) return make_backend(std::move(setup), sink);
  std::string file(real);
  std::free(real);
  const std::size_t slash = file.rfind('/');
  std::string folder = slash == 0 ? "/" : file.substr(0, slash);
  std::string name = file.substr(slash + 1);
  return std::make_unique<FileRootBackend>(std::move(setup), sink, std::move(folder),
                                           std::move(name));
}

}  // namespace platform::fsevents
