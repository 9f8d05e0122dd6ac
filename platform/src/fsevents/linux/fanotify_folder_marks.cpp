// Marks per folder: each folder of the tree is marked before it is read, as
// the inotify backend watches it; works unprivileged.
#include "fanotify_backend.h"

namespace platform::fsevents {
namespace {

class FolderMarksBackend final : public FanotifyBackend {
 public:
  FolderMarksBackend(BackendSpec setup, BackendSink &sink)
      : FanotifyBackend(std::move(setup), sink) {}
  const char *name() const override { return "fanotify-marks"; }

 private:
  unsigned group_flags() const override { return 0; }
  bool starts_on_file_system_mark() const override { return false; }
  bool mark_root(int fd, const std::string &key) override { return group_->mark_folder(fd, key); }
  void root_marked(bool again) override {
    queue_.push_back({"", again ? Crawl::quiet : Crawl::initial});
  }
};

}  // namespace

std::unique_ptr<Backend> make_folder_marks_backend(BackendSpec setup, BackendSink &sink) {
  return std::make_unique<FolderMarksBackend>(std::move(setup), sink);
}

}  // namespace platform::fsevents
