// Who may read what: clients under two unprivileged uids, a folder only one
// of them may list, one open to a supplementary group, and one open to all.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "journal_daemon.h"
#include "temp_dir.h"

namespace {

constexpr uid_t kOwner = 61001, kOther = 61002;
constexpr gid_t kTeam = 61050;

struct Seen {
  bool ok = false;
  std::set<std::string> names;
  bool purge_refused = false;
};

// The history as a client running as `uid` (with `groups`) gets it: the
// child sends the names it was given through a pipe.
Seen as_user(uid_t uid, const std::vector<gid_t> &groups, const std::string &socket,
             std::uint64_t since, const std::string &tree) {
  int out[2];
  if (pipe(out) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    if (setgroups(groups.size(), groups.data()) != 0 || setgid(uid) != 0 || setuid(uid) != 0)
      _exit(2);
    History h = read_history(socket, since, {tree});
    journal_wire::Client client;
    std::string error, text = h.ok ? "ok\n" : "failed " + h.error + "\n";
    for (const HistoryEntry &c : h.changes) text += c.name + "\n";
    if (client.connect(socket, error) && !client.purge_through(since, error) &&
        error.find("only root") != std::string::npos)
      text += "purge refused\n";
    if (write(out[1], text.data(), text.size()) < 0) _exit(3);
    _exit(0);
  }
  close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status;
  waitpid(pid, &status, 0);
  Seen seen;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    if (line == "ok")
      seen.ok = true;
    else if (line == "purge refused")
      seen.purge_refused = true;
    else
      seen.names.insert(line);
    at = end + 1;
  }
  return seen;
}

TEST(JournalAccess, AClientGetsOnlyTheFoldersItCouldListItself) {
  TempDir tmp;
  // The socket and the tree must be reachable by the two users.
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  JournalDaemon daemon(tmp.path());
  ASSERT_TRUE(daemon.start()) << daemon.log();
  const std::uint64_t since = journal_state(daemon.socket()).latest_id;
  const std::string tree = tmp.make_folder("tree");
  const std::string mine = tmp.make_folder("tree/mine"), inner = tmp.make_folder("tree/mine/inner");
  const std::string team = tmp.make_folder("tree/team"), open = tmp.make_folder("tree/open");
  const std::string nosearch = tmp.make_folder("tree/open/listed-not-searched");
  std::ofstream(mine + "/secret");
  std::ofstream(inner + "/deeper");
  std::ofstream(team + "/team-note");
  std::ofstream(open + "/public");
  std::ofstream(nosearch + "/hidden-by-mode");
  ASSERT_EQ(chown(mine.c_str(), kOwner, kOwner), 0);
  ASSERT_EQ(chmod(mine.c_str(), 0700), 0);
  ASSERT_EQ(chown(team.c_str(), 0, kTeam), 0);
  ASSERT_EQ(chmod(team.c_str(), 0750), 0);
  // Readable but not searchable: it cannot be listed.
  ASSERT_EQ(chmod(nosearch.c_str(), 0744), 0);
  ASSERT_TRUE(wait_for_history(daemon.socket(), since, {tree}, [&](const History &h) {
    return !h.of(nosearch, "hidden-by-mode").empty();
  }));

  const Seen owner = as_user(kOwner, {}, daemon.socket(), since, tree);
  const Seen other = as_user(kOther, {kTeam}, daemon.socket(), since, tree);
  ASSERT_TRUE(owner.ok);
  ASSERT_TRUE(other.ok);
  EXPECT_TRUE(owner.names.count("secret"));
  EXPECT_TRUE(owner.names.count("deeper"));
  EXPECT_TRUE(owner.names.count("public"));
  EXPECT_FALSE(owner.names.count("team-note"));
  EXPECT_TRUE(other.names.count("team-note"));
  EXPECT_TRUE(other.names.count("public"));
  EXPECT_FALSE(other.names.count("secret"));
  EXPECT_FALSE(other.names.count("deeper"));
  for (const Seen *s : {&owner, &other}) {
    EXPECT_FALSE(s->names.count("hidden-by-mode"));
    // The folders themselves are entries of folders both may list.
    EXPECT_TRUE(s->names.count("mine"));
    EXPECT_TRUE(s->purge_refused);
  }
  // Root sees everything.
  const History all = read_history(daemon.socket(), since, {tree});
  EXPECT_FALSE(all.of(mine, "secret").empty());
  EXPECT_FALSE(all.of(nosearch, "hidden-by-mode").empty());
}

}  // namespace
