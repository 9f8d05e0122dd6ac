// dirsentryd as it runs: real changes on the root file system recorded with
// their flags, ids across restarts, kill -9 in a burst, and its own writes
// left out.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include "journal_daemon.h"
#include "platform/FSEvents.h"
#include "temp_dir.h"

namespace {

// The tests run the real service on temporary folders, change files and poll the history until the
// matching entry turns up. An id is read from the journal before a change, and the history is then
// asked for what came after it, so older records cannot satisfy a check. Restarts reuse the same
// temporary folder and with it the journal, which lets ids and entries be compared across runs.
// Where the service is expected to refuse or just print its help, run_daemon() runs it to its end
// and hands back its exit status and messages.
constexpr std::uint32_t kCreated = kFSEventStreamEventFlagItemCreated,
                        kRemoved = kFSEventStreamEventFlagItemRemoved,
                        kRenamed = kFSEventStreamEventFlagItemRenamed,
                        kModified = kFSEventStreamEventFlagItemModified,
                        kMeta = kFSEventStreamEventFlagItemInodeMetaMod,
                        kFile = kFSEventStreamEventFlagItemIsFile,
                        kDir = kFSEventStreamEventFlagItemIsDir;

// Creates the file if it is missing and appends otherwise, so the same call gives a creation or a
// write depending on what is there.
void write_file(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::app) << text;
}

// `flags` are bits that must be set; an entry with more bits still matches.
struct Expected {
  std::string folder, name;  // relative to the tree
  std::uint32_t flags;
};

// One action and the entries it must lead to. The steps share one tree and build on each other, so
// their order matters: f becomes d/g, and then e/g when d is renamed to e.
struct Step {
  const char *what;
  std::function<void(const std::string &tree)> act;
  std::vector<Expected> expected;
};

TEST(JournalDaemon, RecordsEachChangeWithItsFolderNameAndFlags) {
  TempDir tmp;
  JournalDaemon daemon(tmp.path());
  ASSERT_TRUE(daemon.start()) << daemon.log();
  const std::string tree = tmp.make_folder("tree");
  const std::vector<Step> steps = {
      {"a new file",
       [](const std::string &t) { write_file(t + "/f", ""); },
       {{"", "f", kCreated | kFile}}},
      {"a new folder",
       [](const std::string &t) { mkdir((t + "/d").c_str(), 0755); },
       {{"", "d", kCreated | kDir}}},
      {"a write",
       [](const std::string &t) { write_file(t + "/f", "more"); },
       {{"", "f", kModified | kFile}}},
      {"a mode",
       [](const std::string &t) { chmod((t + "/f").c_str(), 0600); },
       {{"", "f", kMeta | kFile}}},
      {"a rename into a folder",
       [](const std::string &t) { std::rename((t + "/f").c_str(), (t + "/d/g").c_str()); },
       {{"", "f", kRenamed | kFile}, {"/d", "g", kRenamed | kFile}}},
      {"a renamed folder, then a file in it",
       [](const std::string &t) {
         std::rename((t + "/d").c_str(), (t + "/e").c_str());
         // Written right after the rename: the entry must name /e, so a service that still knew
         // the folder as /d would fail here.
         write_file(t + "/e/h", "");
       },
       {{"", "d", kRenamed | kDir}, {"", "e", kRenamed | kDir}, {"/e", "h", kCreated | kFile}}},
      {"a removal",
       [](const std::string &t) { unlink((t + "/e/h").c_str()); },
       {{"/e", "h", kRemoved | kFile}}},
      {"a removed folder",
       [](const std::string &t) {
         // g is the former f, moved here along with its folder. It has to go first, since rmdir
         // fails on a folder that is not empty.
         unlink((t + "/e/g").c_str());
         rmdir((t + "/e").c_str());
       },
       {{"", "e", kRemoved | kDir}}},
  };
  for (const Step &step : steps) {
    // Read anew for each step: f appears in several of them, and an entry from an earlier one must
    // not count.
    const std::uint64_t since = journal_state(daemon.socket()).latest_id;
    step.act(tree);
    // Each entry is waited for on its own, so the entries of a step may arrive in any order or in
    // separate batches.
    for (const Expected &e : step.expected) {
      History last;
      EXPECT_TRUE(wait_for_history(daemon.socket(), since, {tree},
                                   [&](const History &h) {
                                     // Kept for the failure message, which tells how many changes
                                     // the last look found.
                                     last = h;
                                     // A name may have several entries after `since`; one that has
                                     // all the wanted bits is enough.
                                     for (const HistoryEntry &c : h.of(tree + e.folder, e.name))
                                       if ((c.flags & e.flags) == e.flags) return true;
                                     return false;
                                   }))
          << step.what << ": " << e.folder << "/" << e.name << " flags " << std::hex << e.flags
          << " not in " << last.changes.size() << " changes";
    }
  }
  // What the service writes itself is not recorded: its journal is quiet.
  const History own = read_history(daemon.socket(), 0, {daemon.journal()});
  ASSERT_TRUE(own.ok) << own.error;
  // The message takes changes[0] without a check. gtest evaluates it only when the expectation
  // fails, and then there is at least one change.
  EXPECT_TRUE(own.changes.empty())
      << own.changes.size() << " changes, first " << own.changes[0].name;
  EXPECT_EQ(daemon.stop(), 0) << daemon.log();
}

TEST(JournalDaemon, OnlyTheFoldersAskedForAndWhatLiesBelowThem) {
  TempDir tmp;
  JournalDaemon daemon(tmp.path());
  ASSERT_TRUE(daemon.start()) << daemon.log();
  const std::uint64_t since = journal_state(daemon.socket()).latest_id;
  // a2 begins with the same letters as a, so a filter that compared bare prefixes would let a2/y
  // into the answer for a.
  const std::string a = tmp.make_folder("a"), a2 = tmp.make_folder("a2"),
                    deep = tmp.make_folder("a/b/c");
  write_file(a + "/x", "");
  write_file(a2 + "/y", "");
  // Written last: once z is in the history, x is expected there too and is checked without another
  // wait.
  write_file(deep + "/z", "");
  History h;
  ASSERT_TRUE(wait_for_history(daemon.socket(), since, {a}, [&](const History &got) {
    h = got;
    return !got.of(deep, "z").empty();
  }));
  EXPECT_FALSE(h.of(a, "x").empty());
  for (const HistoryEntry &c : h.changes)
    EXPECT_TRUE(c.folder == a || c.folder.starts_with(a + "/")) << c.folder;
  EXPECT_TRUE(h.whole);
  // Two folders in one request.
  h = read_history(daemon.socket(), since, {a2, deep});
  EXPECT_FALSE(h.of(a2, "y").empty());
  EXPECT_FALSE(h.of(deep, "z").empty());
  EXPECT_TRUE(h.of(a, "x").empty());
}

TEST(JournalDaemon, IdsIncreaseAcrossRestartsAndTheTimeDownIsAGap) {
  TempDir tmp;
  const std::string tree = tmp.make_folder("tree");
  // Outlives the block below, whose end destroys the first daemon object before the second is made
  // on the same folder.
  journal_wire::JournalInfo before;
  {
    JournalDaemon daemon(tmp.path());
    ASSERT_TRUE(daemon.start()) << daemon.log();
    const std::uint64_t since = journal_state(daemon.socket()).latest_id;
    write_file(tree + "/before", "");
    ASSERT_TRUE(wait_for_history(daemon.socket(), since, {tree},
                                 [&](const History &h) { return !h.of(tree, "before").empty(); }));
    // Read after the change is recorded and just before the stop, so latest_id is an id a client
    // of the first run could hold.
    before = journal_state(daemon.socket());
    ASSERT_EQ(daemon.stop(), 0) << daemon.log();
  }
  // Made with no service running, and outside daemon.kept(). The test expects it to stay untold
  // and the gap to be reported.
  write_file(tree + "/while-down", "");
  JournalDaemon daemon(tmp.path());
  ASSERT_TRUE(daemon.start()) << daemon.log();
  const journal_wire::JournalInfo after = journal_state(daemon.socket());
  EXPECT_EQ(after.uuid, before.uuid);
  EXPECT_GT(after.latest_id, before.latest_id);
  // The history is complete only from after the restart, so a client that comes back with its last
  // id from the first run falls into the gap.
  EXPECT_GT(after.complete_since, before.latest_id);
  // Asked from before the restart: not whole, so the client rescans.
  History h = read_history(daemon.socket(), before.latest_id, {tree});
  ASSERT_TRUE(h.ok) << h.error;
  EXPECT_FALSE(h.whole);
  EXPECT_TRUE(h.of(tree, "while-down").empty());
  // What was recorded before is still there, and new ids are above it.
  h = read_history(daemon.socket(), 0, {tree});
  // Asking from 0 spans the gap as well, yet the entries from before it are still given. A gap
  // takes away completeness, not records.
  ASSERT_EQ(h.of(tree, "before").size(), 1u);
  write_file(tree + "/after", "");
  // This asks from an id of the second run, past the gap, which is why the same history is whole
  // now.
  ASSERT_TRUE(wait_for_history(daemon.socket(), after.latest_id, {tree}, [&](const History &got) {
    h = got;
    return !got.of(tree, "after").empty();
  }));
  EXPECT_TRUE(h.whole);
  EXPECT_GT(h.of(tree, "after")[0].id, after.complete_since);
}

TEST(JournalDaemon, KillNineInABurstKeepsEveryIdAClientWasGiven) {
  TempDir tmp;
  const std::string tree = tmp.make_folder("burst");
  JournalDaemon daemon(tmp.path());
  ASSERT_TRUE(daemon.start()) << daemon.log();
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    // Runs until told to stop, so changes are still coming in when the service is killed.
    for (int i = 0; writing.load(); ++i) write_file(tree + "/f" + std::to_string(i), "");
  });
  // A client follows the burst, as a replaying stream would.
  std::map<std::uint64_t, std::string> given;
  std::uint64_t since = journal_state(daemon.socket()).latest_id;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Ends at 2000 entries or after 20 seconds, so a slow machine still gets to the kill with
  // whatever it was given.
  while (given.size() < 2000 && std::chrono::steady_clock::now() < until) {
    History h = read_history(daemon.socket(), since, {tree});
    for (const HistoryEntry &c : h.changes) {
      given[c.id] = c.name;
      // Moves on to the highest id seen, so the next read asks just for newer entries.
      since = std::max(since, c.id);
    }
  }
  // The kill comes before the writer is stopped, or it would miss the burst. The join then has to
  // come before the assertion below: leaving the test with a joinable thread would end the whole
  // program.
  daemon.kill_hard();
  writing = false;
  writer.join();
  // With too few entries the comparison below would prove little.
  ASSERT_GE(given.size(), 100u) << daemon.log();

  JournalDaemon again(tmp.path());
  ASSERT_TRUE(again.start()) << again.log();
  // What it found of the run before is told.
  EXPECT_NE(again.log().find("was left by a run that did not stop cleanly"), std::string::npos)
      << again.log();
  History after = read_history(again.socket(), 0, {tree});
  ASSERT_TRUE(after.ok) << after.error;
  std::map<std::uint64_t, std::string> kept;
  for (const HistoryEntry &c : after.changes) kept[c.id] = c.name;
  std::size_t missing = 0;
  // Counts an id that is gone or that now stands for another name. count() is asked first because
  // kept[id] would insert a missing id.
  for (const auto &[id, name] : given) missing += kept.count(id) == 0 || kept[id] != name;
  EXPECT_EQ(missing, 0u) << "of " << given.size() << " given";
  // The changes the service never recorded are covered: from any id given
  // before, the history is not whole.
  EXPECT_FALSE(read_history(again.socket(), given.rbegin()->first, {tree}).whole);
}

// Runs the service with `args` and returns once it has ended, so it suits calls that are refused
// or that finish by themselves. `err` is replaced by what it wrote to stderr, and `out`, if given,
// by its stdout. The result is the exit status, or -1 if a signal ended it. A `uid` other than 0
// is taken on before the service starts.
int run_daemon(const std::vector<std::string> &args, std::string &err, std::string *out = nullptr,
               uid_t uid = 0) {
  TempDir tmp;
  const std::string log = tmp.path() + "/err", printed = tmp.path() + "/out";
  const pid_t pid = fork();
  if (pid == 0) {
    // Opened before the user is changed, while the temporary folder can still be written. Files
    // rather than pipes let the parent wait first and read afterwards without blocking the child.
    freopen(log.c_str(), "w", stderr);
    freopen(printed.c_str(), "w", stdout);
    // The group goes first: after setuid the process may no longer change it. 126 and 127 differ
    // from the status 1 that the caller expects of a refusal.
    if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(126);
    // The pointers lead into `args`, which stays alive until execv replaces the process. execv
    // needs the closing null pointer.
    std::vector<char *> argv = {const_cast<char *>(DIRSENTRYD)};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only if execv fails. _exit leaves without running the exit handlers of the test
    // program that was forked.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream in(log);
  err.assign(std::istreambuf_iterator<char>(in), {});
  if (out) {
    std::ifstream text(printed);
    out->assign(std::istreambuf_iterator<char>(text), {});
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(JournalDaemon, RefusesBadSettingsWithAClearMessage) {
  TempDir tmp;
  const std::string journal = tmp.path() + "/j", socket = tmp.path() + "/s";
  const std::string regular = tmp.make_file("not-a-socket", "keep me");
  // Journal folders others could change.
  const std::string open_to_all = tmp.make_folder("open"), not_ours = tmp.make_folder("theirs");
  // Set by chmod because the mode given when a folder is made is cut by the umask.
  ASSERT_EQ(chmod(open_to_all.c_str(), 0777), 0);
  ASSERT_EQ(chown(not_ours.c_str(), 61012, 61012), 0);
  ASSERT_EQ(chmod(not_ours.c_str(), 0700), 0);
  // For a config, the number in the message is the line at fault: with "keep /" first and
  // "frobnicate 1" second, it is ":2:".
  struct Case {
    const char *config;  // null: no --config
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {"keep /\nfrobnicate 1\n", {}, ":2: unknown setting \"frobnicate\""},
      {"max-size lots\n", {}, ":1: max-size needs a size"},
      {"keep relative/path\n", {}, ":1: keep needs an absolute path"},
      {"keep /no/such/folder/here\n", {}, "/no/such/folder/here: No such file or directory"},
      {"keep /\nkeep /\n", {}, ":2: keep / is given twice"},
      {nullptr, {"--socket", regular}, "exists and is not a socket"},
      {nullptr, {"--journal", open_to_all}, "writable by others (mode 777)"},
      {nullptr, {"--journal", not_ours}, "owned by uid 61012"},
      {nullptr, {"--bogus"}, "usage: dirsentryd"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {"--foreground", "--journal", journal, "--socket", socket};
    if (c.config) {
      // One file is used for all the cases, so it is cut to nothing before each config is written.
      std::ofstream(tmp.path() + "/conf", std::ios::trunc) << c.config;
      args.insert(args.end(), {"--config", tmp.path() + "/conf"});
    }
    // A later --socket replaces the first.
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string err;
    EXPECT_NE(run_daemon(args, err), 0) << c.message;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
  // The refusal must come before the service unlinks or rewrites what lies at the socket's path.
  std::ifstream kept(regular);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");
  // Without root: what it needs, said plainly.
  std::string said;
  EXPECT_EQ(
      run_daemon({"--foreground", "--journal", journal, "--socket", socket}, said, nullptr, 61012),
      1);
  EXPECT_NE(said.find("must run as root"), std::string::npos) << said;
  // Help is asked for: on stdout, and no failure; the manual, as man
  // renders it, tells every option it names.
  std::string err, out;
  EXPECT_EQ(run_daemon({"--help"}, err, &out), 0);
  EXPECT_TRUE(out.starts_with("usage: dirsentryd")) << out;
  EXPECT_TRUE(err.empty()) << err;
  std::string manual;
  // -P hands -c, -b and -u to groff's terminal driver, which then leaves out colour, overstruck
  // bold and underlining. Those would put other characters between the letters of an option and
  // the search below would miss it. stderr is merged in so that the failure message shows groff's
  // complaints.
  FILE *groff = popen("groff -man -Tutf8 -P-c -P-b -P-u " DIRSENTRYD_MANUAL " 2>&1", "r");
  ASSERT_TRUE(groff);
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, groff)) > 0;) manual.append(buffer, n);
  // pclose waits for the command and gives its status, so a groff that is missing or fails is
  // caught here.
  EXPECT_EQ(pclose(groff), 0) << manual;
  for (const char *option : {"--foreground", "--help", "--journal", "--socket", "--config"}) {
    EXPECT_NE(out.find(option), std::string::npos) << option;
    EXPECT_NE(manual.find(option), std::string::npos) << option;
  }
}

TEST(JournalDaemon, OneServicePerJournalAndNoneTakesOverALiveSocket) {
  TempDir tmp;
  JournalDaemon first(tmp.path());
  ASSERT_TRUE(first.start()) << first.log();
  std::string err;
  // Each attempt shares one thing with the running service: here the journal with another socket,
  // next the socket with another journal. The reason for the refusal is then plain.
  EXPECT_NE(run_daemon({"--foreground", "--journal", first.journal(), "--socket",
                        tmp.path() + "/other.sock"},
                       err),
            0);
  EXPECT_NE(err.find("another dirsentryd keeps this journal"), std::string::npos) << err;
  EXPECT_NE(run_daemon(
                {"--foreground", "--journal", tmp.path() + "/j2", "--socket", first.socket()}, err),
            0);
  EXPECT_NE(err.find("another service answers there"), std::string::npos) << err;
  // The first still answers, on its own socket.
  EXPECT_NE(journal_state(first.socket()).latest_id, 0u);
  EXPECT_EQ(first.stop(), 0) << first.log();
}

TEST(JournalDaemon, StartedOnAFullDiskItWaitsForRoomThenRuns) {
  TempDir tmp;
  const std::string small = tmp.make_folder("small");
  if (mount("dstests", small.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string filler = small + "/filler";
  {
    // The disk is filled before the service starts, and the block closes the file before it is
    // needed again.
    std::ofstream out(filler);
    const std::string block(4096, 'f');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  // Its messages go beside the small file system, not into it.
  JournalDaemon daemon(tmp.path(), {"--journal", small + "/journal"});
  bool started = false;
  // start() cannot succeed until the filler is gone, and it is this thread that removes it, so the
  // call runs on another one.
  std::thread starting([&] { started = daemon.start(); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Has a deadline of its own, so a missing message fails the expectation below instead of hanging
  // the test.
  while (daemon.log().find("the disk is full") == std::string::npos &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // An EXPECT, not an ASSERT: returning from here would destroy a thread that is not yet joined,
  // which ends the program.
  EXPECT_NE(daemon.log().find("the disk is full; trying again"), std::string::npos) << daemon.log();
  unlink(filler.c_str());
  // `started` is a plain bool written by the other thread, so it may be read only after this join.
  starting.join();
  EXPECT_TRUE(started) << daemon.log();
  EXPECT_NE(journal_state(daemon.socket()).latest_id, 0u);
  EXPECT_EQ(daemon.stop(), 0) << daemon.log();
  umount2(small.c_str(), MNT_DETACH);
}

}  // namespace
