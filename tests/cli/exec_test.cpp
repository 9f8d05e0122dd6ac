// --exec on real folders, with commands that log their runs to a file
// outside the watched folder: one run per settled batch, never two at once,
// and --restart's stop and start again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "file_changes.h"
#include "program_run.h"
#include "temp_dir.h"
#include "watch_support.h"

namespace {

std::string read_all(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_script(const std::string &path, const std::string &body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

size_t count_of(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

bool wait_for(const std::function<bool()> &done, double seconds = 20.0) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool process_gone(pid_t pid) {
  if (kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_text, name, state;
  stat >> pid_text >> name >> state;
  return state == "Z";  // ended, waiting for a reaper that is not us
}

// The pid after `word` on the line of `log` that starts with it, n-th from 1.
pid_t logged_pid(const std::string &log, const std::string &word, int nth) {
  std::istringstream lines(log);
  std::string w;
  pid_t pid = 0;
  while (lines >> w >> pid)
    if (w == word && --nth == 0) return pid;
  return 0;
}

// Each run logs "start", keeps its standard input and DIRSENTRY_CHANGED,
// stays a while, then logs "end".
struct RecordingCommand {
  explicit RecordingCommand(TempDir &tmp, const char *seconds) : log(tmp / "log") {
    write_script(tmp / "record", "n=$(grep -c start '" + log + "')\nn=$((n + 1))\n" +
                                     "echo \"start $$\" >> '" + log + "'\n" + "cat > '" + log +
                                     "'.stdin.$n\n" + "printf %s \"$DIRSENTRY_CHANGED\" > '" + log +
                                     "'.env.$n\nsleep " + seconds + "\n" + "echo \"end $$\" >> '" +
                                     log + "'\n");
  }
  std::string log;
};

}  // namespace

TEST(Exec, ChangesDuringARunMakeExactlyOneMoreRun) {
  TempDir tmp;
  make_folder(tmp / "w");
  RecordingCommand command(tmp, "3");
  ProgramRun run({tmp / "w", "--exec", "--", tmp / "record"});
  ASSERT_TRUE(run.wait_until_watching()) << run.err();
  write_file(tmp / "w/first");
  ASSERT_TRUE(wait_for([&] { return count_of(read_all(command.log), "start") == 1; }));
  // A burst while the first run is busy: all of it is one later run.
  for (int i = 0; i < 20; ++i) write_file(tmp / "w/burst" + std::to_string(i));
  ASSERT_TRUE(wait_for([&] { return count_of(read_all(command.log), "end") == 2; }))
      << read_all(command.log);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // no third run comes
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait_exit(), 0) << run.err();

  std::istringstream log(read_all(command.log));
  std::vector<std::string> steps;
  for (std::string word, pid; log >> word >> pid;) steps.push_back(word);
  EXPECT_EQ(steps, (std::vector<std::string>{"start", "end", "start", "end"}));
  std::string folder = tmp / "w/";
  EXPECT_EQ(read_all(command.log + ".stdin.2"), folder + '\0');
  EXPECT_EQ(read_all(command.log + ".env.2"), folder);
  EXPECT_EQ(count_of(run.err(), "command '" + tmp / "record" + "' exited with status 0"), 2u)
      << run.err();
  EXPECT_EQ(run.out(), "");
}

TEST(Exec, PathsReachTheCommandUnambiguously) {
  TempDir tmp;
  std::string odd = tmp / "new\nline \\ folder";
  make_folder(odd);
  RecordingCommand command(tmp, "0");
  ProgramRun run({odd, "--count", "1", "--exec", "--", tmp / "record"});
  ASSERT_TRUE(run.wait_until_watching()) << run.err();
  write_file(odd + "/x");
  EXPECT_EQ(run.wait_exit(20), 0) << run.err();
  EXPECT_EQ(read_all(command.log + ".stdin.1"), odd + "/" + '\0');
  EXPECT_EQ(read_all(command.log + ".env.1"), tmp.path() + "/new\\nline \\\\ folder/");
}

TEST(Exec, CountWaitsForTheLastRun) {
  TempDir tmp;
  make_folder(tmp / "w");
  RecordingCommand command(tmp, "1");
  ProgramRun run({tmp / "w", "--count", "1", "--exec", "--", tmp / "record"});
  ASSERT_TRUE(run.wait_until_watching()) << run.err();
  write_file(tmp / "w/x");
  EXPECT_EQ(run.wait_exit(20), 0) << run.err();
  EXPECT_EQ(count_of(read_all(command.log), "end"), 1u) << read_all(command.log);
}

TEST(Exec, RestartStopsTheCommandAndWhatItStarted) {
  TempDir tmp;
  make_folder(tmp / "w");
  std::string log = tmp / "log";
  write_script(tmp / "server",
               "echo \"start $$\" >> '" + log + "'\n" + "sleep 30 &\necho \"child $!\" >> '" + log +
                   "'\n" + "trap 'echo \"term $$\" >> \"" + log + "\"; exit 0' TERM\nwait\n");
  ProgramRun run({tmp / "w", "--exec", "--restart", "--", tmp / "server"});
  ASSERT_TRUE(run.wait_until_watching()) << run.err();
  write_file(tmp / "w/a");
  ASSERT_TRUE(wait_for([&] { return count_of(read_all(log), "child") == 1; })) << run.err();
  write_file(tmp / "w/b");
  ASSERT_TRUE(wait_for([&] { return count_of(read_all(log), "child") == 2; })) << read_all(log);
  std::string text = read_all(log);
  pid_t first = logged_pid(text, "start", 1);
  EXPECT_EQ(logged_pid(text, "term", 1), first) << text;
  EXPECT_TRUE(process_gone(first));
  EXPECT_TRUE(process_gone(logged_pid(text, "child", 1))) << "the first run's child lives on";
  EXPECT_FALSE(process_gone(logged_pid(text, "start", 2)));
  // Stopping dirsentry stops the server too.
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait_exit(), 0) << run.err();
  text = read_all(log);
  EXPECT_EQ(logged_pid(text, "term", 2), logged_pid(text, "start", 2)) << text;
  EXPECT_TRUE(wait_for([&] { return process_gone(logged_pid(text, "child", 2)); }, 5));
}

TEST(Exec, RestartKillsACommandThatIgnoresTheStop) {
  TempDir tmp;
  make_folder(tmp / "w");
  std::string log = tmp / "log";
  write_script(tmp / "stubborn", "trap '' TERM\necho \"start $$\" >> '" + log + "'\n" +
                                     "i=0\nwhile [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); "
                                     "done\n");
  ProgramRun run({tmp / "w", "--exec", "--restart", "--", tmp / "stubborn"});
  ASSERT_TRUE(run.wait_until_watching()) << run.err();
  write_file(tmp / "w/a");
  ASSERT_TRUE(wait_for([&] { return count_of(read_all(log), "start") == 1; })) << run.err();
  auto asked = std::chrono::steady_clock::now();
  write_file(tmp / "w/b");
  ASSERT_TRUE(wait_for([&] { return count_of(read_all(log), "start") == 2; })) << run.err();
  // Only SIGKILL ends it, after the grace period.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(2500));
  EXPECT_TRUE(process_gone(logged_pid(read_all(log), "start", 1)));
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait_exit(15), 0) << run.err();
  EXPECT_EQ(count_of(run.err(), "ended by signal 9 (Killed)"), 2u) << run.err();
  EXPECT_TRUE(process_gone(logged_pid(read_all(log), "start", 2)));
}

// A closed terminal (SIGHUP) or any other stop signal ends the command and
// everything it started before the program exits, not only with --restart.
TEST(Exec, EveryStopSignalStopsTheCommandsWholeGroup) {
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) {
    TempDir tmp;
    make_folder(tmp / "w");
    std::string log = tmp / "log";
    write_script(tmp / "build", "echo \"start $$\" >> '" + log +
                                    "'\nsleep 30 &\necho \"child $!\" >> '" + log + "'\nwait\n");
    ProgramRun run({tmp / "w", "--exec", "--", tmp / "build"});
    ASSERT_TRUE(run.wait_until_watching()) << run.err();
    write_file(tmp / "w/a");
    ASSERT_TRUE(wait_for([&] { return count_of(read_all(log), "child") == 1; })) << run.err();
    run.signal(sig);
    EXPECT_EQ(run.wait_exit(), 0) << sig << ": " << run.err();
    std::string text = read_all(log);
    EXPECT_TRUE(wait_for([&] { return process_gone(logged_pid(text, "start", 1)); }, 5)) << sig;
    EXPECT_TRUE(wait_for([&] { return process_gone(logged_pid(text, "child", 1)); }, 5)) << sig;
  }
}

namespace {

// The NUL-separated paths a run was given, as a set.
std::set<std::string> paths_of_run(const RecordingCommand &command, int run) {
  std::set<std::string> paths;
  std::string all = read_all(command.log + ".stdin." + std::to_string(run));
  for (size_t start = 0, end; (end = all.find('\0', start)) != std::string::npos; start = end + 1)
    paths.insert(all.substr(start, end - start));
  return paths;
}

void write_text(const std::string &path, const char *text) { std::ofstream(path) << text; }

// Makes `change`, waits for the run it sets off, then for the run a marker
// file sets off: a second run for the same change would come in between and
// be the marker's place. Returns the first run's paths.
std::set<std::string> one_run_for(ProgramRun &run, const RecordingCommand &command,
                                  const std::string &marker, const std::function<void()> &change) {
  change();
  EXPECT_TRUE(wait_for([&] { return count_of(read_all(command.log), "end") == 1; })) << run.err();
  write_file(marker);
  EXPECT_TRUE(wait_for([&] { return count_of(read_all(command.log), "end") == 2; })) << run.err();
  EXPECT_EQ(paths_of_run(command, 2), std::set<std::string>{marker}) << read_all(command.log);
  return paths_of_run(command, 1);
}

}  // namespace

TEST(Exec, AnEditorsSaveIsOneRunWithTheFinalPaths) {
  struct Style {
    const char *name;
    std::function<void(const std::string &w)> save;
    std::set<std::string> changed;  // relative to the folder
  } styles[] = {
      {"temporary file renamed over",
       [](const std::string &w) {
         write_text(w + "/.main.c.swp", "v2");
         ASSERT_EQ(rename((w + "/.main.c.swp").c_str(), (w + "/main.c").c_str()), 0);
       },
       {"main.c"}},
      {"written in place, then its mode set",
       [](const std::string &w) {
         write_text(w + "/main.c", "v2");
         ASSERT_EQ(chmod((w + "/main.c").c_str(), 0755), 0);
       },
       {"main.c"}},
      {"several files at once",
       [](const std::string &w) {
         for (const char *name : {"a.c", "b.c", "c.h"}) write_text(w + "/" + name, "v2");
       },
       {"a.c", "b.c", "c.h"}},
  };
  for (const Style &style : styles) {
    TempDir tmp;
    const std::string w = tmp / "w";
    make_folder(w);
    for (const char *name : {"main.c", "a.c", "b.c", "c.h"}) write_text(w + "/" + name, "v1");
    RecordingCommand command(tmp, "0");
    ProgramRun run({"-r", "-f", w, "--exec", "--", tmp / "record"});
    ASSERT_TRUE(run.wait_until_watching()) << run.err();
    std::set<std::string> expected;
    for (const std::string &name : style.changed) expected.insert(w + "/" + name);
    EXPECT_EQ(one_run_for(run, command, w + "/marker", [&] { style.save(w); }), expected)
        << style.name;
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait_exit(), 0) << run.err();
  }
}

TEST(Exec, ABurstIsOneRunWithEveryPath) {
  TempDir tmp;
  const std::string w = tmp / "w";
  make_folder(w);
  RecordingCommand command(tmp, "0");
  // A wider quiet spell than the default: the writer here shares a busy
  // machine, and a pause of its own would end the burst.
  ProgramRun run({"-r", "-f", w, "--exec", "--debounce", "300ms", "--", tmp / "record"});
  ASSERT_TRUE(run.wait_until_watching()) << run.err();
  std::set<std::string> burst;
  for (int i = 0; i < 2000; ++i) burst.insert(w + "/f" + std::to_string(i));
  EXPECT_EQ(one_run_for(run, command, w + "/marker",
                        [&] {
                          for (const std::string &path : burst) write_file(path);
                        }),
            burst);
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait_exit(), 0) << run.err();
}

TEST(Exec, OnStartRunsOnceWithoutChanges) {
  TempDir tmp;
  make_folder(tmp / "w");
  RecordingCommand command(tmp, "0");
  ProgramRun run({tmp / "w", "--exec", "--on-start", "--", tmp / "record"});
  ASSERT_TRUE(wait_for([&] { return count_of(read_all(command.log), "end") == 1; })) << run.err();
  EXPECT_EQ(read_all(command.log + ".stdin.1"), "");
  write_file(tmp / "w/x");
  ASSERT_TRUE(wait_for([&] { return count_of(read_all(command.log), "end") == 2; })) << run.err();
  EXPECT_EQ(paths_of_run(command, 2), std::set<std::string>{tmp / "w/"});
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait_exit(), 0) << run.err();
}

TEST(Exec, ACommandThatKeepsSettingItselfOffIsWarnedAbout) {
  TempDir tmp;
  const std::string w = tmp / "w";
  make_folder(w);
  std::string log = tmp / "log";
  // Each run writes a new file into the folder it is run for.
  write_script(tmp / "writer", "echo \"start $$\" >> '" + log + "'\ntouch '" + w + "/out.$$'\n");
  // inotify cannot tell who made a change.
  ProgramRun run({"-f", w, "--exec", "--", tmp / "writer"},
                 RunSettings{{{"DIRSENTRY_BACKEND", "inotify"}}});
  ASSERT_TRUE(run.wait_until_watching()) << run.err();
  write_file(w + "/first");
  EXPECT_TRUE(run.read_until(
      [&] {
        return run.err().find("set off by changes made while the one before ran") !=
               std::string::npos;
      },
      20.0))
      << run.err();
  EXPECT_GE(count_of(read_all(log), "start"), 3u);
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait_exit(), 0) << run.err();
  EXPECT_EQ(count_of(run.err(), "warning:"), 1u) << "warned once";
}

// What the command writes into the folder it is run for sets off no run:
// while it runs (as a build does), and as it ends (the change read once the
// command is reaped: the leader of its group is still known by its pid).
TEST(Exec, WhatTheCommandWritesSetsOffNoRunWhereTheBackendCanTell) {
  if (geteuid() != 0) GTEST_SKIP() << "fanotify, which tells who made a change, needs root here";
  struct Case {
    const char *what;
    const char *tail;  // the script's last lines; $w is the folder, $log the command's log
  };
  const Case cases[] = {
      {"while it runs", "echo built > \"$w/out.$n\"\nsleep 0.3\necho \"end $$\" >> \"$log\"\n"},
      {"as it ends", "echo \"end $$\" >> \"$log\"\nexec touch \"$w/out.$n\"\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const std::string w = tmp / "w";
    make_folder(w);
    RecordingCommand command(tmp, "0");
    write_script(tmp / "build", "w='" + w + "'\nlog='" + command.log + "'\n" +
                                    "n=$(grep -c start \"$log\")\nn=$((n + 1))\n" +
                                    "echo \"start $$\" >> \"$log\"\ncat > \"$log.stdin.$n\"\n" +
                                    c.tail);
    ProgramRun run({"-f", w, "--exec", "--", tmp / "build"},
                   RunSettings{{{"DIRSENTRY_BACKEND", "fanotify"}}});
    ASSERT_TRUE(run.wait_until_watching()) << run.err();
    EXPECT_EQ(one_run_for(run, command, w + "/marker", [&] { write_file(w + "/first"); }),
              std::set<std::string>{w + "/first"});
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait_exit(), 0) << run.err();
    EXPECT_EQ(count_of(read_all(command.log), "start"), 2u) << read_all(command.log);
  }
}

TEST(Exec, ExecOnlyOptionsNeedExec) {
  for (const std::vector<std::string> &args : {std::vector<std::string>{"--debounce", "1s", "."},
                                               {"--on-start", "."},
                                               {"--clear", "."},
                                               {"--exec", "--debounce", "soon", "--", "true"},
                                               {"--exec", "--debounce", "2h", "--", "true"}}) {
    std::string out, err;
    EXPECT_EQ(run_to_end(args, out, err), 64) << args[0] << " " << args[1];
  }
}

// On a terminal, --clear clears the screen before each run, the first
// (--on-start) included.
TEST(Exec, ClearClearsTheTerminalBeforeARun) {
  TempDir tmp;
  make_folder(tmp / "w");
  // script(1) gives the program a terminal of its own and copies what it writes.
  const std::string command = "script -qec '" DIRSENTRY_PROGRAM " " + tmp / "w" +
                              " --exec --clear --on-start --timeout 1 -- true' /dev/null";
  FILE *pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string seen;
  char buffer[512];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) seen.append(buffer, n);
  pclose(pipe);
  EXPECT_NE(seen.find("\033[H\033[2J"), std::string::npos) << seen;
}
