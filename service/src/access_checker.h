// Whether a client may list a folder, asked of the kernel itself: a thread
// of the service takes on the client's ids for file access only (fsuid,
// fsgid and its own supplementary groups) and opens the folder as the
// client would, so that modes, ACLs and security modules all have their
// say. Its real, effective and saved ids stay the service's: the client can
// neither signal nor trace it. Every wait on it has a deadline, for a file
// system that hangs.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "peer_credentials.h"

namespace service {

class AccessChecker {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Answer {
    listable,
    not_listable,  // the client may not reach or list it
    other_folder,  // nothing, or something else than that folder, is at the path now
    timed_out,     // no answer by the deadline: the checker is of no more use
  };

  // Null with `error` set when no checker can be made for the client.
  static std::unique_ptr<AccessChecker> start(const PeerCredentials &peer, std::string &error);
  ~AccessChecker();
  AccessChecker(const AccessChecker &) = delete;
  AccessChecker &operator=(const AccessChecker &) = delete;

  struct Question {
    std::string folder, identity;
  };

  // Whether the client may list `folder` (an absolute path, reached without
  // following any symbolic link) and, when `identity` is not empty, whether
  // the folder there is still the one with that handle key.
  Answer check(std::string_view folder, std::string_view identity, Clock::time_point deadline);
  // The same for many folders in one hand-over, an answer each; timed_out
  // for all when they were not all answered by the deadline.
  void check_all(const std::vector<Question> &questions, std::vector<Answer> &answers,
                 Clock::time_point deadline);
  // From now on the checks run at the lowest CPU priority (for a large
  // request, so that small ones of other clients go first).
  void run_behind();

  struct Shared;

 private:
  explicit AccessChecker(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace service
