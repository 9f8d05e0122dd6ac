// The whole-file-system mark: the stream starts on one mark for its root's
// file system (and one for each file system mounted below it), ready at
// once, and hands its tree over to marks per folder in the background, paced
// by what the mark's traffic from elsewhere costs (platform/README.md, "the
// hand-over"). Needs CAP_SYS_ADMIN.
#include <fcntl.h>
#include <kernel_records/fanotify_handles.h>
#include <kernel_records/folder_reader.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "fanotify_backend.h"
#include "fanotify_hand_over.h"
#include "mount_table.h"

namespace platform::fsevents {
namespace {

// A step of the hand-over holds the stream, so its records wait: bounded in
// time as well as in folders, since marking a folder can cost the kernel a
// hundred times its usual 17 us (just after another process let go of many
// watches, say).
constexpr std::chrono::microseconds kHandOverStep{1000};

// DIRSENTRY_FANOTIFY_QUEUE=bounded gives a whole-file-system group the
// kernel's bounded queue (fs.fanotify.max_queued_events), so that tests and
// operators can provoke an overflow and see its rescan.
bool queue_bounded_by_environment() {
  const char *value = std::getenv("DIRSENTRY_FANOTIFY_QUEUE");
  return value && std::strcmp(value, "bounded") == 0;
}

class FileSystemMarkBackend final : public FanotifyBackend {
 public:
  FileSystemMarkBackend(BackendSpec setup, BackendSink &sink)
      : FanotifyBackend(std::move(setup), sink), pace_(folder_only_ ? 0 : hand_over_mark_cap()) {}
  const char *name() const override { return "fanotify-filesystem"; }

 private:
  // A mark on a whole file system sees all of its traffic: a bounded queue
  // would overflow with changes far from the root and make clients rescan a
  // quiet tree. The reader drops those changes after one lookup each.
  unsigned group_flags() const override {
    return queue_bounded_by_environment() ? 0 : FAN_UNLIMITED_QUEUE;
  }
  // A lone folder takes its own mark at once, where a hand-over would end,
  // and is spared the file system's traffic meanwhile; out of marks, it
  // stays on the file system's.
  bool starts_on_file_system_mark() const override { return !folder_only_ || !hand_over_enabled(); }
  bool mark_root(int fd, const std::string &key) override {
    if (!fs_marked_) {
      if (group_->mark_folder(fd, key)) return add_file_system(fd, key);
      if (errno != ENOSPC && errno != ENOMEM) return false;
      fs_marked_ = true;
    }
    const bool ok = add_file_system(fd, key);
    learn_root_parent();
    return ok;
  }
  void root_marked(bool) override {
    if (folder_only_) return;
    mark_mounts_below();
    if (!hand_over_enabled()) return;
    hand_over_ = HandOver::crawling;
    hand_over_queue_.assign(1, "");
    pace_.restart();
  }
  bool more_to_mark() const override {
    return hand_over_ == HandOver::crawling && (hand_over_queue_.empty() || pace_.allowance(1) > 0);
  }
  void mark_more(std::size_t budget) override;
  void folder_appeared(std::string path) override {
    if (hand_over_ == HandOver::crawling) hand_over_queue_.push_back(std::move(path));
  }
  // Not marked yet, it was queued (or looked for in vain) where it was: it
  // is looked for where it went (marking a folder twice changes nothing).
  bool takes_renamed_folder(const std::string &to) override {
    if (hand_over_ != HandOver::crawling) return false;
    hand_over_queue_.push_back(to);
    return true;
  }
  // Handed over, what happened in it before its mark went unheard.
  Crawl unmarked_rename_crawl() const override { return Crawl::fresh; }
  void foreign_record() override {
    if (hand_over_ == HandOver::crawling) pace_.foreign_record();
  }
  bool out_of_marks() override {
    back_to_file_system_mark();
    return true;
  }
  // The marks placed are still there; those of folders renamed meanwhile
  // are found again by crawling it all.
  void events_dropped() override {
    if (hand_over_ == HandOver::crawling) hand_over_queue_.assign(1, "");
  }
  void torn_down() override {
    hand_over_queue_.clear();
    hand_over_ = HandOver::off;
  }

  void mark_mounts_below();
  void learn_root_parent();
  void hand_over_step(const std::string &path);
  void finish_hand_over();
  void abandon_hand_over();
  void back_to_file_system_mark();

  enum class HandOver : std::uint8_t { off, crawling, done, abandoned };
  HandOver hand_over_ = HandOver::off;
  std::vector<std::string> hand_over_queue_;  // folders still to be marked
  HandOverPace pace_;
};

void FileSystemMarkBackend::mark_more(std::size_t budget) {
  const auto until = std::chrono::steady_clock::now() + kHandOverStep;
  for (std::size_t n = pace_.allowance(budget);
       hand_over_ == HandOver::crawling && n > 0 && !hand_over_queue_.empty(); --n) {
    std::string path = std::move(hand_over_queue_.back());
    hand_over_queue_.pop_back();
    hand_over_step(path);
    if (std::chrono::steady_clock::now() >= until) break;
  }
  if (hand_over_ == HandOver::crawling && hand_over_queue_.empty()) {
    // Only what is read by now can have named a folder still to be marked.
    read_fanotify();
    if (drained_ && hand_over_queue_.empty() && hand_over_ == HandOver::crawling)
      finish_hand_over();
  }
}

void FileSystemMarkBackend::mark_mounts_below() {
  int info = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (info < 0) return;
  MountTable table;
  table.read(info);
  close(info);
  const std::string prefix = real_root_.size() > 1 ? real_root_ + "/" : real_root_;
  for (const std::string &point : table.mounted()) {
    if (point.size() <= prefix.size() || point.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string below = point.substr(prefix.size());
    if (!excluded_.empty() && is_excluded(excluded_, below)) continue;
    rescan(below);
  }
}

void FileSystemMarkBackend::learn_root_parent() {
  root_parent_key_.clear();
  root_name_.clear();
  const std::size_t slash = real_root_.rfind('/');
  if (real_root_.size() <= 1 || slash == std::string::npos) return;
  const std::string parent = slash == 0 ? "/" : real_root_.substr(0, slash);
  int fd = open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  root_parent_key_ = folder_handle_key(fd);
  close(fd);
  // Its records tell of the root's own rename.
  if (!root_parent_key_.empty()) group_->learn(root_parent_key_);
  if (!root_parent_key_.empty()) root_name_ = real_root_.substr(slash + 1);
}

void FileSystemMarkBackend::hand_over_step(const std::string &path) {
  int fd = open_folder(absolute(path), root_.size());
  if (fd < 0) return;  // gone: its parent's records told of it
  std::string key = folder_handle_key(fd);
  if (key.empty() || !group_->mark_folder(fd, key) || !pace_.placed()) {
    close(fd);
    abandon_hand_over();
    return;
  }
  cache_.set_inside(key, path).marked = true;
  if (!folder_only_)
    for_each_entry(fd, [&](std::string_view name, bool is_folder) {
      if (!is_folder) return;
      std::string below = join(path, name);
      if (excluded_.empty() || !is_excluded(excluded_, below))
        hand_over_queue_.push_back(std::move(below));
    });
  close(fd);
}

void FileSystemMarkBackend::finish_hand_over() {
  // What the kernel queued before this is still read, once; from here on the
  // stream is one on marks per folder.
  for (const FileSystem &fs : file_systems_) group_->release_file_system(fs.fsid);
  fs_marked_ = false;
  hand_over_ = HandOver::done;
  std::vector<std::string>().swap(hand_over_queue_);
}

void FileSystemMarkBackend::abandon_hand_over() {
  // Too big for marks: the whole-file-system mark, which has heard
  // everything meanwhile, goes on alone. The folders the crawl learnt are
  // forgotten with their marks (a quarter of the user's marks would keep as
  // many entries for good): the mark learns the folders it hears from, as
  // without a hand-over.
  group_->release_folders(paths());
  cache_.clear();
  update_count();
  std::vector<std::string>().swap(hand_over_queue_);
  hand_over_ = HandOver::abandoned;
}

void FileSystemMarkBackend::back_to_file_system_mark() {
  for (const FileSystem &fs : file_systems_) group_->mark_file_system(fs.fd, fs.fsid);
  fs_marked_ = true;
  abandon_hand_over();
}

}  // namespace

std::unique_ptr<Backend> make_file_system_mark_backend(BackendSpec setup, BackendSink &sink) {
  return std::make_unique<FileSystemMarkBackend>(std::move(setup), sink);
}

}  // namespace platform::fsevents
