// Two unprivileged users against each other, as hostile local users would
// go about it: B takes over the path of A's private folder, asks about what
// it may not see, and tries to stop the service's checks of what it may.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "platform/FSEvents.h"
#include "raw_connection.h"
#include "temp_dir.h"
#include "user_process.h"

namespace {

// Drives a real dirsentryd while acting as two other uids, and compares what the service tells B
// with what it tells the test's own user. The fixture lays out the folders, starts the daemon and
// notes the latest id in `since_`, the lower bound of the history requests. The tests then change
// files as A or B, wait with `recorded()` until the journal has the change, and ask as B, so that
// silence means withheld and not merely late. The test process must be root, since it gives
// folders away and takes on other uids.
constexpr uid_t kA = 61011, kB = 61012;

// Without O_EXCL a file already there counts as success too. The owner is whoever calls, so inside
// `as_user` the file is that user's.
bool touch(const std::string &path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  return fd >= 0 && close(fd) == 0;
}

// A 1777 folder both users share, and a private home for each.
class TwoUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both uids need search permission here to reach the shared folder, their homes and the socket
    // below it.
    ASSERT_EQ(chmod(tmp_.path().c_str(), 0755), 0);
    shared_ = tmp_.make_folder("shared");
    // The sticky bit lets B create entries beside A's but not rename or remove them, so A itself
    // must free a path before B can take it.
    ASSERT_EQ(chmod(shared_.c_str(), 01777), 0);
    for (auto [uid, home] : {std::pair{kA, &a_home_}, std::pair{kB, &b_home_}}) {
      *home = tmp_.make_folder("home-" + std::to_string(uid));
      ASSERT_EQ(chown(home->c_str(), uid, uid), 0);
      ASSERT_EQ(chmod(home->c_str(), 0700), 0);
    }
    ASSERT_TRUE(daemon_.start()) << daemon_.log();
    // Read only once the daemon answers; a failed read would give a default-made info instead of
    // an error.
    since_ = journal_state(daemon_.socket()).latest_id;
  }

  // Waits until root's history holds `folder`/`name`.
  void recorded(const std::string &folder, const std::string &name) {
    ASSERT_TRUE(wait_for_history(daemon_.socket(), since_, {tmp_.path()},
                                 [&](const History &h) { return !h.of(folder, name).empty(); }))
        << folder << "/" << name;
  }

  TempDir tmp_;
  std::string shared_, a_home_, b_home_;
  // Declared after `tmp_` because its initializer uses that path; destruction runs in reverse, so
  // the daemon is gone before its folder is.
  JournalDaemon daemon_{tmp_.path()};
  std::uint64_t since_ = 0;
};

// The folder is searched as well as the name, so a secret showing up as part of a path counts too.
bool names_a_secret(const History &h) {
  for (const HistoryEntry &c : h.changes)
    if (c.name.find("SECRET") != std::string::npos || c.folder.find("SECRET") != std::string::npos)
      return true;
  return false;
}

TEST_F(TwoUsers, AFolderTakenOverAtItsPathTellsNothingOfWhatWasInIt) {
  struct TakeOver {
    const char *what;
    bool renamed_away;  // else removed
    // Gets the freed path and B's home, and runs as B; true means the path is now B's.
    std::function<bool(const std::string &old_path, const std::string &b_home)> by_b;
  } cases[] = {
      {"a folder made at its path", false,
       [](const std::string &p, const std::string &) { return mkdir(p.c_str(), 0755) == 0; }},
      {"a symbolic link at its path", true,
       [](const std::string &p, const std::string &home) {
         // The link leads to a folder open to others, so a permission check that followed it would
         // find something listable at A's old path.
         return chmod(home.c_str(), 0755) == 0 && symlink(home.c_str(), p.c_str()) == 0;
       }},
      {"a regular file of mode 0755 at its path", false,
       [](const std::string &p, const std::string &) {
         // The umask can clear bits from the mode given to open, so fchmod sets 0755 exactly.
         const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
         return fd >= 0 && fchmod(fd, 0755) == 0 && close(fd) == 0;
       }},
  };
  int n = 0;
  for (const TakeOver &c : cases) {
    // Each case has a path and a secret of its own: the first uses tmp.Q1 and SECRET-1.pdf, so no
    // case can match another's entries.
    const std::string old_path = shared_ + "/tmp.Q" + std::to_string(++n);
    const std::string secret = "SECRET-" + std::to_string(n) + ".pdf";
    ASSERT_EQ(as_user(kA,
                      [&] {
                        return mkdir(old_path.c_str(), 0700) == 0 && touch(old_path + "/" + secret)
                                   ? "made"
                                   : "failed";
                      }),
              "made")
        << c.what;
    // The secret must be in the journal under the old path before A gives that path up, or B's
    // answer would prove nothing.
    recorded(old_path, secret);
    ASSERT_EQ(as_user(kA,
                      [&] {
                        // After a rename the secret lives on in A's home; otherwise it is unlinked
                        // first, because rmdir takes only an empty folder.
                        const bool gone =
                            c.renamed_away
                                ? rename(old_path.c_str(),
                                         (a_home_ + "/moved-" + std::to_string(n)).c_str()) == 0
                                : unlink((old_path + "/" + secret).c_str()) == 0 &&
                                      rmdir(old_path.c_str()) == 0;
                        return gone ? "gone" : "failed";
                      }),
              "gone")
        << c.what;
    ASSERT_EQ(as_user(kB, [&] { return c.by_b(old_path, b_home_) ? "taken" : "failed"; }), "taken")
        << c.what;
    recorded(shared_, "tmp.Q" + std::to_string(n));

    const UserHistory b = history_as(kB, daemon_.socket(), since_, {shared_});
    ASSERT_TRUE(b.history.ok) << c.what << ": " << b.history.error;
    EXPECT_FALSE(names_a_secret(b.history)) << c.what;
    // What happened in the folder that was there is covered: B rescans the
    // shared folder, which it may list.
    bool rescan = false;
    // The rescan mark is an entry for the folder itself, hence the empty name; the flag is masked
    // out because others may be set with it.
    for (const HistoryEntry &e : b.history.changes)
      rescan = rescan || (e.folder == shared_ && e.name.empty() &&
                          (e.flags & kFSEventStreamEventFlagMustScanSubDirs));
    EXPECT_TRUE(rescan) << c.what;
    // A, and root, still get it.
    EXPECT_FALSE(read_history(daemon_.socket(), since_, {shared_}).of(old_path, secret).empty());
  }
}

TEST_F(TwoUsers, ARenameRaceDuringRequestsTellsNothingOfWhatWasInTheFolder) {
  constexpr int kFolders = 24;
  for (int i = 0; i < kFolders; ++i) {
    const std::string folder = shared_ + "/race-" + std::to_string(i);
    ASSERT_EQ(as_user(kA,
                      [&] {
                        return mkdir(folder.c_str(), 0700) == 0 && touch(folder + "/SECRET") ? "ok"
                                                                                             : "no";
                      }),
              "ok");
  }
  recorded(shared_ + "/race-" + std::to_string(kFolders - 1), "SECRET");
  // B asks and asks while A moves its folders away and B takes each path
  // over as soon as it is free.
  std::atomic<bool> racing{true};
  std::atomic<int> leaks{0}, answers{0};
  // Sums failures instead of asserting, so the thread runs on until `racing` is cleared; the
  // totals are read after the join.
  std::thread asker([&] {
    while (racing.load()) {
      const UserHistory b = history_as(kB, daemon_.socket(), since_, {shared_});
      answers += b.history.ok;
      leaks += names_a_secret(b.history);
    }
  });
  std::thread taker([&] {
    as_user(kB, [&] {
      for (int i = 0; i < kFolders; ++i) {
        const std::string folder = shared_ + "/race-" + std::to_string(i);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // mkdir fails as long as A's folder is there, so B spins without sleeping to take the path
        // at once. The 10 seconds per folder end the wait if A gave up early.
        while (mkdir(folder.c_str(), 0755) != 0 && std::chrono::steady_clock::now() < until) {
        }
      }
      return "";
    });
  });
  as_user(kA, [&] {
    for (int i = 0; i < kFolders; ++i) {
      const std::string from = shared_ + "/race-" + std::to_string(i);
      if (rename(from.c_str(), (a_home_ + "/race-" + std::to_string(i)).c_str()) != 0) return "";
      // Spreads the moves out: 24 pauses of 20 ms give the asker about half a second of requests
      // that fall between them.
      usleep(20'000);
    }
    return "";
  });
  // The order matters: the asker goes on until B is done with the last path, and joining it before
  // `racing` is cleared would never return.
  taker.join();
  racing = false;
  asker.join();
  const UserHistory last = history_as(kB, daemon_.socket(), since_, {shared_});
  ASSERT_TRUE(last.history.ok) << last.history.error;
  // No leaks would mean nothing if no request had succeeded.
  EXPECT_GT(answers.load(), 0);
  EXPECT_EQ(leaks.load(), 0);
  EXPECT_FALSE(names_a_secret(last.history));
}

TEST_F(TwoUsers, NothingAboutHiddenChangesLeaksThroughCountsIdsOrTimes) {
  const std::string vault = a_home_ + "/vault";
  ASSERT_EQ(as_user(kA,
                    [&] {
                      if (mkdir(vault.c_str(), 0700) != 0) return "no";
                      for (int i = 0; i < 9; ++i)
                        if (!touch(vault + "/f" + std::to_string(i))) return "no";
                      return "ok";
                    }),
            "ok");
  recorded(vault, "f8");
  std::set<std::uint64_t> hidden;
  for (const HistoryEntry &c : read_history(daemon_.socket(), since_, {tmp_.path()}).changes)
    hidden.insert(c.id);
  // Nine files, f0 to f8, give at least nine ids; with fewer, the checks below would compare
  // against too little.
  ASSERT_GE(hidden.size(), 9u);

  const UserHistory nothing = history_as(kB, daemon_.socket(), since_, {"/nothing/here"});
  ASSERT_TRUE(nothing.history.ok) << nothing.history.error;
  EXPECT_TRUE(nothing.history.changes.empty());
  // The message reads `size` only when the check fails, and it fails only when `size` is set.
  EXPECT_TRUE(!nothing.size || *nothing.size == 0) << *nothing.size;
  EXPECT_FALSE(hidden.count(nothing.history.info.latest_id));
  // Over the whole tree B is told of no more changes than it gets.
  const UserHistory tree = history_as(kB, daemon_.socket(), since_, {tmp_.path()});
  ASSERT_TRUE(tree.history.ok) << tree.history.error;
  // A size is optional, but one that is told must equal the number of changes handed over, or the
  // difference would count the hidden ones.
  EXPECT_TRUE(!tree.size || *tree.size == tree.history.changes.size());
  for (const HistoryEntry &c : tree.history.changes) EXPECT_FALSE(hidden.count(c.id)) << c.name;
  // Neither the latest id nor a walk back, each step asking for the id
  // before the moment of the id told last (ids are the clock's
  // microseconds), comes upon any of them.
  const std::string told = as_user(kB, [&] {
    journal_wire::Client client;
    journal_wire::JournalInfo info;
    std::string error, out;
    // Only text comes back from `as_user`, so ids go one to a line; an early return leaves too few
    // lines, which the count at the end catches.
    if (!client.connect(daemon_.socket(), error) || !client.state(info, error)) return out;
    out += std::to_string(info.latest_id) + "\n";
    std::uint64_t at = info.latest_id;
    for (std::size_t i = 0; i < hidden.size(); ++i) {
      // `at` is both question and answer: its old value times 1000 turns microseconds into
      // nanoseconds (id 5000 asks about 5000000), then the id found replaces it.
      if (!client.last_id_before(static_cast<std::int64_t>(at) * 1000, at, error)) return out;
      out += std::to_string(at) + "\n";
    }
    return out;
  });
  std::istringstream lines(told);
  std::size_t count = 0;
  for (std::uint64_t id; lines >> id; ++count) EXPECT_FALSE(hidden.count(id)) << id;
  // One line for the latest id and one for each step: ten hidden ids need eleven lines.
  EXPECT_EQ(count, hidden.size() + 1);
}

TEST_F(TwoUsers, BCanNeitherSignalTheChecksMadeForItNorHoldUpAStop) {
  // Enough history that an answer outgrows the socket's buffers.
  const std::string big = tmp_.make_folder("shared/big");
  // 4000 names of over 100 characters make more than 400,000 bytes of names alone.
  for (int i = 0; i < 4000; ++i)
    ASSERT_TRUE(touch(big + "/" + std::string(100, 'n') + std::to_string(i)));
  recorded(big, std::string(100, 'n') + "3999");
  const pid_t service = daemon_.pid();
  // While a session of B's is open (its checks made), B tries every thread.
  const std::string tried = as_user(kB, [&] {
    journal_wire::Client client;
    std::string error;
    journal_wire::JournalInfo info;
    bool whole;
    // The changes are dropped, but `client` lives to the end of the lambda, so the session stays
    // open during both walks below.
    if (!client.connect(daemon_.socket(), error) ||
        !client.history(
            since_, {shared_}, [](const journal_wire::WireChange &) {}, info, whole, error))
      return std::string("no history: ") + error;
    // Signal 0: the kernel's permission check alone.
    int threads = 0, signalled = 0;
    DIR *tasks = opendir(("/proc/" + std::to_string(service) + "/task").c_str());
    if (!tasks) return std::string("no tasks");
    while (dirent *d = readdir(tasks)) {
      if (d->d_name[0] == '.') continue;
      ++threads;
      // tgkill aims at a single thread; a result of 0 means B would be allowed to signal it.
      signalled += syscall(SYS_tgkill, service, std::stoi(d->d_name), 0) == 0;
    }
    closedir(tasks);
    // Nor any process the service started.
    DIR *procs = opendir("/proc");
    while (dirent *d = readdir(procs)) {
      if (d->d_name[0] < '1' || d->d_name[0] > '9') continue;
      std::ifstream status(std::string("/proc/") + d->d_name + "/status");
      // A process that ended meanwhile yields no lines. Dropping the five characters of "PPid:"
      // leaves a tab, which stoi skips, and the number.
      for (std::string line; std::getline(status, line);)
        if (line.starts_with("PPid:") && std::stoi(line.substr(5)) == service)
          signalled += kill(std::stoi(d->d_name), 0) == 0;
    }
    closedir(procs);
    return std::to_string(threads) + " " + std::to_string(signalled);
  });
  // An error text instead of two numbers leaves `signalled` at -1 and `threads` at 0, so both
  // checks fail and print it.
  int threads = 0, signalled = -1;
  std::istringstream(tried) >> threads >> signalled;
  EXPECT_GE(threads, 3) << tried;
  EXPECT_EQ(signalled, 0) << tried;

  // Sixteen connections of B's ask for the big history and never read it.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t stalling = fork();
  if (stalling == 0) {
    close(ready[0]);
    // The group goes first, since after setuid the process may no longer change it. _exit keeps
    // the child from running the test's own cleanup.
    if (setgid(kB) != 0 || setuid(kB) != 0) _exit(2);
    std::vector<std::unique_ptr<RawConnection>> conns;
    for (int i = 0; i < 16; ++i) {
      conns.push_back(std::make_unique<RawConnection>(daemon_.socket()));
      conns.back()->send_frame(
          journal_wire::encode_request({journal_wire::Kind::history, since_, 0, {shared_}}));
    }
    if (write(ready[1], "r", 1) != 1) _exit(3);
    // Keeps the sixteen sockets open and unread until the parent kills this process.
    pause();
    _exit(0);
  }
  // With the parent's write end closed, a child that exits early makes the read return 0 instead
  // of blocking for good.
  close(ready[1]);
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  // Gives the service time to fill the sockets' buffers and end up waiting on B.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(daemon_.stop(), 0);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // `stop()` itself would wait up to 30 seconds, so this bound is what shows a stop held up by the
  // stalled readers.
  EXPECT_LT(took, 2.0);
  // Killed only after the timing, so its connections last through the whole stop.
  kill(stalling, SIGKILL);
  waitpid(stalling, nullptr, 0);
}

}  // namespace
