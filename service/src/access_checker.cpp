#include "access_checker.h"

#include <fcntl.h>
#include <kernel_records/fanotify_handles.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace service {

struct AccessChecker::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  bool ready = false, usable = false, quit = false;
  bool asked = false, answered = false, behind = false;
  std::vector<Question> questions;
  std::vector<Answer> answers;
};

namespace {

// A checker stuck in a file system that hangs cannot be ended, only left:
// each user may leave this many before more are refused.
constexpr int kCheckersPerUser = 32;
constexpr auto kStartWait = std::chrono::seconds(2);

std::mutex s_count_mutex;
std::map<uid_t, int> s_checkers;

bool count_in(uid_t uid) {
  std::lock_guard lock(s_count_mutex);
  if (s_checkers[uid] >= kCheckersPerUser) return false;
  ++s_checkers[uid];
  return true;
}

void count_out(uid_t uid) {
  std::lock_guard lock(s_count_mutex);
  if (--s_checkers[uid] == 0) s_checkers.erase(uid);
}

// The raw calls change this thread's credentials alone: the C library's
// setgroups() would apply to every thread of the service.
bool become_for_files(const PeerCredentials &peer) {
  if (syscall(SYS_setgroups, peer.groups.size(), peer.groups.data()) != 0) return false;
  syscall(SYS_setfsgid, peer.gid);
  syscall(SYS_setfsuid, peer.uid);
  // Each returns the id it had before, so asking again with an invalid id tells.
  return syscall(SYS_setfsgid, -1) == static_cast<long>(peer.gid) &&
         syscall(SYS_setfsuid, -1) == static_cast<long>(peer.uid);
}

AccessChecker::Answer look(const std::string &folder, const std::string &identity) {
  using Answer = AccessChecker::Answer;
  if (folder.empty() || folder.front() != '/' || folder.size() >= PATH_MAX ||
      folder.find('\0') != std::string::npos)
    return Answer::not_listable;
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const int fd = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, folder.c_str(), &how, sizeof how));
  if (fd < 0)
    // Refused on the way: not the client's to know what is there. Missing,
    // not a folder, or a symbolic link: the folder that was there is gone.
    return errno == EACCES || errno == EPERM ? Answer::not_listable : Answer::other_folder;
  Answer answer = Answer::listable;
  if (!identity.empty() && platform::fsevents::folder_handle_key(fd) != identity)
    answer = Answer::other_folder;
  else if (syscall(SYS_faccessat2, fd, "", R_OK | X_OK, AT_EMPTY_PATH | AT_EACCESS) != 0)
    answer = Answer::not_listable;
  close(fd);
  return answer;
}

void serve(const std::shared_ptr<AccessChecker::Shared> &s, const PeerCredentials &peer) {
  const bool usable = become_for_files(peer);
  std::unique_lock lock(s->mutex);
  s->ready = true;
  s->usable = usable;
  s->changed.notify_all();
  bool behind = false;
  std::vector<AccessChecker::Question> questions;
  std::vector<AccessChecker::Answer> answers;
  while (usable) {
    s->changed.wait(lock, [&] { return s->quit || s->asked; });
    if (s->quit) break;
    questions.swap(s->questions);
    if (s->behind && !behind) behind = setpriority(PRIO_PROCESS, 0, 19) == 0;
    lock.unlock();
    answers.clear();
    for (const AccessChecker::Question &q : questions)
      answers.push_back(look(q.folder, q.identity));
    lock.lock();
    s->asked = false;
    s->answered = true;
    s->answers.swap(answers);
    s->changed.notify_all();
  }
}

}  // namespace

std::unique_ptr<AccessChecker> AccessChecker::start(const PeerCredentials &peer,
                                                    std::string &error) {
  if (!count_in(peer.uid)) {
    error = "too many permission checks under way";
    return nullptr;
  }
  auto shared = std::make_shared<Shared>();
  try {
    // Never joined: one stuck in a hung file system is left to end when it may.
    std::thread([shared, peer] {
      serve(shared, peer);
      count_out(peer.uid);
    }).detach();
  } catch (const std::system_error &e) {
    count_out(peer.uid);
    error = e.what();
    return nullptr;
  }
  std::unique_lock lock(shared->mutex);
  if (!shared->changed.wait_for(lock, kStartWait, [&] { return shared->ready; }) ||
      !shared->usable) {
    shared->quit = true;
    shared->changed.notify_all();
    error = "cannot take on the client's ids";
    return nullptr;
  }
  return std::unique_ptr<AccessChecker>(new AccessChecker(std::move(shared)));
}

AccessChecker::~AccessChecker() {
  std::lock_guard lock(shared_->mutex);
  shared_->quit = true;
  shared_->changed.notify_all();
}

AccessChecker::Answer AccessChecker::check(std::string_view folder, std::string_view identity,
                                           Clock::time_point deadline) {
  std::vector<Answer> answers;
  check_all({{std::string(folder), std::string(identity)}}, answers, deadline);
  return answers.front();
}

void AccessChecker::check_all(const std::vector<Question> &questions, std::vector<Answer> &answers,
                              Clock::time_point deadline) {
  answers.assign(questions.size(), Answer::timed_out);
  std::unique_lock lock(shared_->mutex);
  if (shared_->quit || shared_->asked) return;
  shared_->questions = questions;
  shared_->answered = false;
  shared_->asked = true;
  shared_->changed.notify_all();
  if (!shared_->changed.wait_until(lock, deadline, [&] { return shared_->answered; })) {
    // Still at it: of no more use, and left to finish on its own.
    shared_->quit = true;
    return;
  }
  shared_->answered = false;
  answers.swap(shared_->answers);
}

void AccessChecker::run_behind() {
  std::lock_guard lock(shared_->mutex);
  shared_->behind = true;
}

}  // namespace service
