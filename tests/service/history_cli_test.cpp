// dirsentry --since, --history and --latest-id against a real journal service.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include "journal_daemon.h"
#include "temp_dir.h"

namespace {

// Runs the command line tool as a child process against a service of the test's own, and judges it
// by exit status, stdout and stderr. run_cli() passes the socket through the environment, collects
// both outputs in files and ends a run that hangs. The tests first take an id, from --latest-id or
// from the journal itself, then change a tree, and ask with --since and --history for what came
// after. Others make the history fall short, by a restart, by a purge or with no service there,
// and check what the tool says about it.
struct CliRun {
  int status = -1;
  std::string out, err;
};

// Runs to the end; a run still going after the hang guard is killed and has
// status -1.
CliRun run_cli(const std::vector<std::string> &args, const std::string &socket) {
  // Holds the two output files and is removed on return, after they have been read.
  TempDir files;
  const std::string out = files.path() + "/out", err = files.path() + "/err";
  const pid_t pid = fork();
  if (pid == 0) {
    if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(125);
    // Set in the child after the fork, so the test program's own environment stays as it was.
    setenv("DIRSENTRY_SOCKET", socket.c_str(), 1);
    std::vector<char *> argv = {const_cast<char *>(DIRSENTRY_CLI)};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails; 127 then shows up as the run's status, and 125 above stands
    // for outputs that could not be redirected.
    _exit(127);
  }
  CliRun run;
  int status = 0;
  // With WNOHANG, waitpid gives 0 while the child is still running. Rounds of 10 ms add up to the
  // guard of about 20 seconds, somewhat more in real time.
  for (int waited_ms = 0; waitpid(pid, &status, WNOHANG) == 0; waited_ms += 10) {
    if (waited_ms > 20000) {
      kill(pid, SIGKILL);
      // Waits for the killed child, so that no zombie is left and `status` shows the signal, which
      // becomes -1 below.
      waitpid(pid, &status, 0);
      break;
    }
    usleep(10000);
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream o(out), e(err);
  std::stringstream os, es;
  os << o.rdbuf();
  es << e.rdbuf();
  run.out = os.str();
  run.err = es.str();
  return run;
}

TEST(HistoryCommandLine, LatestIdThenWhatChangedSinceIt) {
  TempDir tmp;
  JournalDaemon daemon(tmp.path());
  ASSERT_TRUE(daemon.start()) << daemon.log();
  const std::string tree = tmp.make_folder("tree");
  CliRun latest = run_cli({"--latest-id"}, daemon.socket());
  ASSERT_EQ(latest.status, 0) << latest.err;
  const std::string id = latest.out.substr(0, latest.out.find('\n'));
  ASSERT_FALSE(id.empty());
  // The id must not lie before the point from which the history is complete, or --since with it
  // would meet a gap straight away.
  EXPECT_GE(std::stoull(id), journal_state(daemon.socket()).complete_since);
  // Made after the id was taken. The folder a is a change in tree and the file x a change in a,
  // which is why both folders are told below.
  const std::string a = tmp.make_folder("tree/a");
  std::ofstream(a + "/x");
  CliRun history = run_cli({"--since", id, "--history", "-r", tree}, daemon.socket());
  EXPECT_EQ(history.status, 0) << history.err;
  // The line break is part of the search: without it, the line for tree/a/ would match as well.
  EXPECT_NE(history.out.find(tree + "/\n"), std::string::npos) << history.out;
  EXPECT_NE(history.out.find(a + "/\n"), std::string::npos) << history.out;
  EXPECT_EQ(history.err, "");
  // Asked again from the id after it, nothing is left to tell.
  CliRun again = run_cli({"--latest-id"}, daemon.socket());
  const std::string later = again.out.substr(0, again.out.find('\n'));
  CliRun none = run_cli({"--since", later, "--history", tree}, daemon.socket());
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "");
}

TEST(HistoryCommandLine, AGapClosedByACatchUpScanIsSaidOnceAndItsRecordsMarked) {
  TempDir tmp;
  JournalDaemon daemon(tmp.path());
  ASSERT_TRUE(daemon.start()) << daemon.log();
  // Under daemon.kept(), unlike the trees in most of these tests, so that the catch-up scan covers
  // it.
  const std::string tree = daemon.kept() + "/t";
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  CliRun latest = run_cli({"--latest-id"}, daemon.socket());
  const std::string id = latest.out.substr(0, latest.out.find('\n'));
  daemon.kill_hard();
  std::ofstream(tree + "/while-down");
  ASSERT_TRUE(daemon.start()) << daemon.log();

  CliRun run = run_cli({"--since", id, "--history", "--files", "--json", tree}, daemon.socket());
  EXPECT_EQ(run.status, 0) << run.err;
  const std::size_t item = run.out.find("\"path\":\"" + tree + "/while-down\"");
  ASSERT_NE(item, std::string::npos) << run.out;
  // Cuts from the path to the end of its line, so that a "reconstructed" in another record cannot
  // satisfy the check. It also means that the field has to follow the path within its record.
  const std::string record = run.out.substr(item, run.out.find('\n', item) - item);
  EXPECT_NE(record.find("\"reconstructed\":true"), std::string::npos) << record;
  EXPECT_NE(run.err.find("a catch-up scan covered that spell"), std::string::npos) << run.err;
  // The first line break is the last character, so the message is a single line.
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
  EXPECT_EQ(run.err.find("no history reaches back"), std::string::npos) << run.err;
}

// Every option means for the history what it means for live changes.
TEST(HistoryCommandLine, EachOptionFamilyAppliesToTheHistory) {
  TempDir tmp;
  JournalDaemon daemon(tmp.path());
  ASSERT_TRUE(daemon.start()) << daemon.log();
  const std::string tree = tmp.make_folder("tree");
  // Outside the tree, so what the --exec command writes is not itself a change in the history
  // asked for.
  const std::string ran = tmp.path() + "/ran";
  CliRun latest = run_cli({"--latest-id"}, daemon.socket());
  ASSERT_EQ(latest.status, 0) << latest.err;
  // Taken once, before the changes: every case below replays the same history, and only the
  // options differ.
  const std::string id = latest.out.substr(0, latest.out.find('\n'));
  tmp.make_folder("tree/a");
  for (const char *file : {"a/x", "a/two.log", "keep.c", "ignored.txt"})
    std::ofstream(tree + "/" + file) << "v1";
  // Written after the files it names. What counts is that it is there when the history is asked
  // for, not when ignored.txt was made.
  std::ofstream(tree + "/.gitignore") << "ignored.txt\n";
  const std::string x = tree + "/a/x", log = tree + "/a/two.log", keep = tree + "/keep.c";
  // `has` and `lacks` are pieces of stdout. Those that begin with a space or end in a line break
  // or a NUL also pin where the path starts or stops.
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> has, lacks;  // in the output
    std::string err;                      // in standard error
  } cases[] = {
      {{}, {tree + "/\n"}, {tree + "/a/\n"}, ""},
      {{"-r"}, {tree + "/\n", tree + "/a/\n"}, {}, ""},
      {{"-f"}, {" " + keep + "\n"}, {x}, ""},
      {{"-r", "-f"}, {" " + x + "\n", " " + log + "\n"}, {}, ""},
      {{"-r", "-f", "--exclude", "**/*.log"}, {" " + x + "\n"}, {log}, ""},
      {{"-r", "-f", "--include", "**/*.c"}, {" " + keep + "\n"}, {x, log}, ""},
      {{"-r", "-f", "--gitignore"}, {" " + keep + "\n"}, {"ignored.txt"}, ""},
      {{"-r", "-f", "--json"}, {"\"watch\":\"" + tree + "/\",\"path\":\"" + x + "\""}, {}, ""},
      {{"-r", "-f", "--format", "%f|%y"}, {"x|file\n"}, {}, ""},
      {{"-r", "-f", "-0"}, {" " + x + '\0'}, {}, ""},
      {{"-r", "--stats"}, {}, {}, "stats: subscriptions=1 platform_streams=1 "},
      {{"-r", "-f", "--exec", "--", "/bin/sh", "-c", "cat > '" + ran + "'"},
       {},
       {},
       "exited with status 0"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {"--since", id, "--history", tree};
    // The options follow the tree because --exec takes everything after "--" as its command; a
    // tree placed last would become an argument of that command.
    args.insert(args.end(), c.options.begin(), c.options.end());
    CliRun run = run_cli(args, daemon.socket());
    const std::string shown = c.options.empty() ? "(none)" : c.options.back();
    EXPECT_EQ(run.status, 0) << shown << ": " << run.err;
    for (const std::string &part : c.has)
      EXPECT_NE(run.out.find(part), std::string::npos) << shown << ": " << run.out;
    for (const std::string &part : c.lacks)
      EXPECT_EQ(run.out.find(part), std::string::npos) << shown << ": " << run.out;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << shown << ": " << run.err;
  }
  std::ifstream in(ran);
  std::stringstream got;
  got << in.rdbuf();
  // The command copied its stdin to `ran`. The paths arrive there each ended by a NUL, so x is
  // looked for with its terminator.
  EXPECT_NE(got.str().find(x + '\0'), std::string::npos) << "--exec ran on the history";
  CliRun counted =
      run_cli({"--since", id, "--history", "-r", "-f", "--count", "1", tree}, daemon.socket());
  EXPECT_EQ(counted.status, 0) << counted.err;
  // The history holds several files, so a single line shows that --count ended the run after the
  // first.
  EXPECT_EQ(std::count(counted.out.begin(), counted.out.end(), '\n'), 1) << counted.out;
  // A server stopped as soon as the history is told cannot be honoured.
  CliRun server =
      run_cli({"--since", id, "--history", tree, "--exec", "--restart", "--", "/bin/true"},
              daemon.socket());
  // The same status as for a bad value in the last test: the combination is refused as a usage
  // error.
  EXPECT_EQ(server.status, 64) << server.err;
}

TEST(HistoryCommandLine, NoHistoryThatFarBackIsAWarningAndTheFolderItself) {
  TempDir tmp;
  const std::string tree = tmp.make_folder("tree");
  const std::string socket = tmp.path() + "/nobody-listens";
  // No service is started here. The run still succeeds and names the tree itself, which tells the
  // reader to look through all of it, while the warning goes to stderr.
  CliRun run = run_cli({"--since", "@1000", "--history", tree}, socket);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, tree + "/\n");
  EXPECT_NE(run.err.find("no history reaches back that far"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("no journal service answers at '" + socket + "'"), std::string::npos)
      << run.err;
}

TEST(HistoryCommandLine, PrunedHistoryNamesTheGap) {
  TempDir tmp;
  JournalDaemon daemon(tmp.path());
  ASSERT_TRUE(daemon.start()) << daemon.log();
  const std::string tree = tmp.make_folder("tree");
  // Where this new journal begins. It must lie above 1, or asking from event 1 would leave no gap
  // to name.
  const std::uint64_t since = journal_state(daemon.socket()).complete_since;
  ASSERT_GT(since, 1u);
  CliRun run = run_cli({"--since", "1", "--history", tree}, daemon.socket());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("from event 1 to " + std::to_string(since)), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("(the journal began there)"), std::string::npos) << run.err;
}

// The journal's changes an hour later than they were, so that a restart
// finds the clock behind them and keeps its gap.
void move_the_journal_an_hour_ahead(const std::string &journal) {
  // For use with the service stopped. Events and the ends of gaps are shifted together, so the
  // last recorded moment is ahead of the clock whichever of them holds it.
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open((journal + "/journal.db").c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db,
                         "UPDATE events SET time = time + 3600000000000;"
                         "UPDATE gaps SET to_time = to_time + 3600000000000 WHERE to_time > 0;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
}

TEST(HistoryCommandLine, AShortHistorySaysWhatTookPlaceWhereItBegins) {
  // Each `then` moves the beginning of the complete history past an id the test already holds, in
  // its own way, and `told` is the reason the tool has to give for it.
  const struct {
    const char *what;
    std::function<void(JournalDaemon &)> then;
    const char *told;
  } cases[] = {
      {"a restart whose gap nothing could scan",
       [](JournalDaemon &d) {
         // A clean stop, because the next line edits the database the service had open.
         ASSERT_EQ(d.stop(), 0) << d.log();
         move_the_journal_an_hour_ahead(d.journal());
         ASSERT_TRUE(d.start()) << d.log();
       },
       "(the service was not recording for a while, and no catch-up scan could cover that "
       "spell)"},
      {"a restart scanned for another tree",
       [](JournalDaemon &d) {
         // The test's tree is not under daemon.kept(), so the scan after this restart leaves it
         // out and its gap stays open.
         d.kill_hard();
         ASSERT_TRUE(d.start()) << d.log();
       },
       "(the service was not recording for a while; a catch-up scan covered that spell for some "
       "folders only)"},
      {"a purge",
       [](JournalDaemon &d) {
         journal_wire::Client client;
         std::string error;
         // The connection comes first and && skips the purge if it fails. Purging through the
         // latest id drops all that was recorded so far; it is granted to root only, which the
         // tests run as.
         ASSERT_TRUE(client.connect(d.socket(), error) &&
                     client.purge_through(journal_state(d.socket()).latest_id, error))
             << error;
       },
       "(older history was pruned to keep the journal within its size, or purged)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    JournalDaemon daemon(tmp.path());
    ASSERT_TRUE(daemon.start()) << daemon.log();
    const std::string tree = tmp.make_folder("tree");
    // Taken before a change that is then waited for, so there is at least one record after `since`
    // that the case can cut off.
    const std::uint64_t since = journal_state(daemon.socket()).latest_id;
    std::ofstream(tree + "/recorded");
    ASSERT_TRUE(wait_for_history(daemon.socket(), since, {tree}, [&](const History &h) {
      return !h.of(tree, "recorded").empty();
    }));
    c.then(daemon);
    const std::uint64_t begins = journal_state(daemon.socket()).complete_since;
    // Without this the history would still reach back to `since` and the tool would have nothing
    // to warn about.
    ASSERT_GT(begins, since);
    CliRun run = run_cli({"--since", std::to_string(since), "--history", tree}, daemon.socket());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("from event " + std::to_string(since) + " to " + std::to_string(begins) +
                           " " + c.told),
              std::string::npos)
        << run.err;
  }
}

TEST(HistoryCommandLine, LatestIdWithoutAServiceIsAnError) {
  TempDir tmp;
  const std::string plain_file = tmp.path() + "/not-a-socket";
  std::ofstream(plain_file) << "x";
  // A path where nothing exists and a path that holds a regular file: both fail to connect, and
  // the message must name the path in quotes.
  for (const std::string &socket : {tmp.path() + "/nobody-listens", plain_file}) {
    CliRun run = run_cli({"--latest-id"}, socket);
    EXPECT_EQ(run.status, 9) << socket;
    EXPECT_EQ(run.out, "") << socket;
    EXPECT_NE(run.err.find("'" + socket + "'"), std::string::npos) << run.err;
  }
}

TEST(HistoryCommandLine, AnIdFromNowOnHasNoHistoryToWaitFor) {
  TempDir tmp;
  JournalDaemon daemon(tmp.path());
  ASSERT_TRUE(daemon.start()) << daemon.log();
  const std::string tree = tmp.make_folder("tree");
  // The largest id also stands for "from now on".
  for (const char *since : {"18446744073709551615", "18446744073709551614"}) {
    CliRun run = run_cli({"--since", since, "--history", tree}, daemon.socket());
    // Had the tool waited for such an id to come up, run_cli() would have killed it and the status
    // would be -1.
    EXPECT_EQ(run.status, 0) << since << ": " << run.err;
    EXPECT_EQ(run.out, "") << since;
  }
}

TEST(HistoryCommandLine, BadValuesAreUsageErrors) {
  TempDir tmp;
  // The first element spells out its type so that the braces after it can be read as further lists
  // of strings.
  for (const std::vector<std::string> &args : {std::vector<std::string>{"--since", "yesterday"},
                                               {"--since", "2026-13-45T00:00:00"},
                                               {"--since", "@-5"},
                                               {"--since", "12abc"},
                                               {"--history"},
                                               {"--since"}}) {
    // Nothing answers at this socket, yet the status must be 64 and not the 9 of a missing
    // service: the arguments are judged first.
    CliRun run = run_cli(args, tmp.path() + "/nobody-listens");
    // Two of the lists hold a single argument, hence the size check before args[1].
    EXPECT_EQ(run.status, 64) << args[0] << " " << (args.size() > 1 ? args[1] : "");
  }
}

}  // namespace
