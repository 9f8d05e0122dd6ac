/*
 * Runs a step in a forked child under another user's ids and brings its result back as text
 * through a pipe. The history reader builds on this: in the child it connects to the journal and
 * prints the reply as lines, and in the parent it parses those lines into a struct, because
 * objects filled in the child are lost with it. A failure of the child itself comes back as "!",
 * apart from errors the journal client reports.
 */
#include "user_process.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

std::string as_user(uid_t uid, const std::function<std::string()> &step) {
  int out[2];
  if (pipe(out) != 0) return "!";
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    // Groups go first and the user id last, since giving up root also gives up the right to change
    // the others.
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
    const std::string text = step();
    std::size_t at = 0;
    while (at < text.size()) {
      const ssize_t n = write(out[1], text.data() + at, text.size() - at);
      if (n <= 0) _exit(3);
      at += static_cast<std::size_t>(n);
    }
    // Ends the child without running the exit handlers it inherited from the test process.
    _exit(0);
  }
  // While the parent holds a write end, its read below would not see end of file.
  close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  // Waited for after the pipe is drained; a child with more output than the pipe holds would
  // otherwise block forever.
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "!";
}

UserHistory history_as(uid_t uid, const std::string &socket, std::uint64_t since,
                       const std::vector<std::string> &paths) {
  // Lines: "ok", "size N", "end LATEST COMPLETE WHOLE", then "ID FLAGS FOLDER\tNAME" each.
  const std::string text = as_user(uid, [&] {
    journal_wire::Client client;
    std::string error;
    std::ostringstream out;
    journal_wire::JournalInfo info;
    bool whole = false;
    std::vector<std::string> changes;
    const bool ok =
        client.connect(socket, error) &&
        client.history(
            since, paths,
            [&](const journal_wire::WireChange &c) {
              changes.push_back(std::to_string(c.id) + " " + std::to_string(c.flags) + " " +
                                std::string(c.folder) + "\t" + std::string(c.name));
            },
            info, whole, error, [&](std::uint64_t n) { out << "size " << n << "\n"; });
    if (!ok) return "error " + error + "\n";
    out << "ok\nend " << info.latest_id << " " << info.complete_since << " " << whole << "\n";
    for (const std::string &c : changes) out << c << "\n";
    return out.str();
  });
  UserHistory got;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    if (line == "ok") {
      got.history.ok = true;
    } else if (line.starts_with("error ")) {
      got.history.error = line.substr(6);
    } else if (line.starts_with("size ")) {
      got.size = std::stoull(line.substr(5));
    } else if (line.starts_with("end ")) {
      std::string word;
      words >> word >> got.history.info.latest_id >> got.history.info.complete_since >>
          got.history.whole;
    } else {
      HistoryEntry e{};
      words >> e.id >> e.flags;
      // Split by position, so names may contain spaces: in "7 256 /t/a\tx y" the second space is
      // at 5 and the tab at 10, giving folder "/t/a" and name "x y".
      const std::size_t space = line.find(' ', line.find(' ') + 1), tab = line.find('\t');
      e.folder = line.substr(space + 1, tab - space - 1);
      e.name = line.substr(tab + 1);
      got.history.changes.push_back(e);
    }
  }
  if (text == "!") got.history.error = "the client's process failed";
  return got;
}
