// A test's steps run as another local user, in a child process that takes
// on the user's ids, and a client's view of the journal as that user gets it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "journal_daemon.h"

// Runs `step` in a child with `uid` as its user and group ids (and no
// supplementary groups); what it returns comes back, "!" if the child failed.
std::string as_user(uid_t uid, const std::function<std::string()> &step);

// A history as the user `uid` gets it, with the size told first, if any.
struct UserHistory {
  History history;
  std::optional<std::uint64_t> size;
};
UserHistory history_as(uid_t uid, const std::string &socket, std::uint64_t since,
                       const std::vector<std::string> &paths);
