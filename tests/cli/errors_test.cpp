// Each way the program can refuse to start: its status and its message, and
// nothing left half-started.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "file_changes.h"
#include "program_run.h"
#include "temp_dir.h"

namespace {

// One refused start: the exact exit status, and a part of stderr that must appear.
struct ErrorCase {
  const char *name;
  std::vector<std::string> args;  // "@" stands for the test's folder
  RunSettings settings;
  int status;
  std::string message;  // "@" stands for the test's folder
};

// Replaces every '@', searching from the beginning each time, so the folder's own path must not
// contain one. With /tmp/t, "@/file/x" becomes "/tmp/t/file/x".
std::string with_folder(std::string text, const std::string &folder) {
  for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, folder);
  return text;
}

}  // namespace

TEST(Errors, EachHasItsStatusAndAClearMessage) {
  TempDir tmp;
  // Everyone may pass through the test's folder, so that in the unreadable case it is "locked",
  // with mode 0, that refuses access and not its parent.
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  write_file(tmp / "file");
  write_file(tmp / "not-a-module.so");
  ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0644), 0);
  // The byte 0xff never occurs in UTF-8. The folder has to exist, because a missing path with such
  // a byte is reported as missing (3) and not as badly encoded (8), as the "unprintable bytes"
  // case shows.
  make_folder(tmp / "raw\xff");
  make_folder(tmp / "locked");
  ASSERT_EQ(chmod((tmp / "locked").c_str(), 0), 0);
  // The statuses group the causes: 3 no such folder, 4 the wrong kind of file, 5 unreadable, 6
  // plug-in not found, 7 plug-in not loadable, 8 a path that cannot be passed on, 64 wrong usage.
  // Doubled backslashes in a message expect the byte to be printed as an escape: a raw 0xff must
  // show as the four characters \xff.
  const ErrorCase cases[] = {
      {"missing", {"@/missing"}, {}, 3, "cannot watch '@/missing': no such folder"},
      {"neither a folder nor a file",
       {"@/fifo"},
       {},
       4,
       "cannot watch '@/fifo': neither a folder nor a file (a socket, a FIFO or a device)"},
      {"below a file", {"@/file/x"}, {}, 4, "'@/file/x': a part of the path is not a folder"},
      {"unreadable", {"@/locked"}, {{}, true}, 5, "cannot watch '@/locked': cannot read it"},
      {"not UTF-8", {"@/raw\xff"}, {}, 8, "cannot watch '@/raw\\xff': its path is not UTF-8"},
      {"unprintable bytes", {"@/a\nb\xff\x01"}, {}, 3, "cannot watch '@/a\\nb\\xff\\x01': no such"},
      {"a name past the system's limit", {"@/" + std::string(300, 'n')}, {}, 3, "no such folder"},
      {"plugin option", {"--plugin", "@/none.so", "@"}, {}, 6, "tried @/none.so"},
      {"plugin env", {"@"}, {{{"DIRSENTRY_PLUGIN", "@/none.so"}}}, 6, "tried @/none.so"},
      {"not a module",
       {"--plugin", "@/not-a-module.so", "@"},
       {},
       7,
       "cannot load the plug-in @/not-a-module.so: @/not-a-module.so: "},
      {"a library without the entry", {"--plugin", DSHOST_LIBRARY, "@"}, {}, 7, "lacks ext_main"},
      {"unknown option", {"--bogus", "@"}, {}, 64, "unknown option"},
      {"count zero", {"--count", "0", "@"}, {}, 64, "--count needs a whole number above 0"},
      {"count missing", {"@", "--count"}, {}, 64, "needs a value"},
      {"bad timeout", {"--timeout", "soon", "@"}, {}, 64, "--timeout needs a number"},
      {"timeout past its bound",
       {"--timeout", "3e9", "@"},
       {},
       64,
       "--timeout needs a number of seconds above 0 and at most 1000000000"},
      {"unknown option with odd bytes", {"--bog\xff\n", "@"}, {}, 64, "'--bog\\xff\\n'"},
      {"two formats", {"-0", "--json", "@"}, {}, 64, "cannot be combined"},
      {"unmatched bracket", {"--exclude", "src/[ab", "@"}, {}, 64, "has an unmatched '['"},
      {"absolute glob", {"--include", "/src", "@"}, {}, 64, "is absolute"},
      {"unknown directive", {"--format", "%p %q", "@"}, {}, 64, "unknown directive '%q'"},
      {"unprintable directive", {"--format", "%\x01", "@"}, {}, 64, "unknown directive '%\\x01'"},
      {"format and json", {"--format", "%p", "--json", "@"}, {}, 64, "cannot be combined"},
      {"restart alone", {"--restart", "@"}, {}, 64, "--restart needs --exec"},
      {"exec without a command", {"--exec", "@"}, {}, 64, "--exec needs a command after '--'"},
      {"exec, empty command", {"--exec", "@", "--"}, {}, 64, "--exec needs a command"},
      {"exec not found",
       {"--exec", "@", "--", "no-such-command-f14c"},
       {},
       64,
       "cannot find 'no-such-command-f14c' in PATH"},
      {"exec not executable", {"--exec", "@", "--", "@/file"}, {}, 64, "Permission denied"},
      {"exec a folder", {"--exec", "@", "--", "@/locked"}, {}, 64, "Is a directory"},
      {"exec prints no records", {"--exec", "--json", "@", "--", "true"}, {}, 64, "--exec prints"},
  };
  for (const ErrorCase &c : cases) {
    std::vector<std::string> args;
    for (const std::string &a : c.args) args.push_back(with_folder(a, tmp.path()));
    // The cases are const, so '@' in the environment values is filled in on a copy.
    RunSettings settings = c.settings;
    for (auto &[name, value] : settings.env) value = with_folder(value, tmp.path());
    std::string out, err;
    EXPECT_EQ(run_to_end(args, out, err, settings), c.status) << c.name << ": " << err;
    EXPECT_NE(err.find(with_folder(c.message, tmp.path())), std::string::npos)
        << c.name << ": " << err;
    // Standard output must stay empty even on failure, so that whoever reads the records never
    // gets an error text among them.
    EXPECT_EQ(out, "") << c.name;
  }
}

// The second folder passes every check but is too long for the host, after
// the first one is already subscribed: that subscription must be freed before
// the exit (the program checks that nothing is left, else exits with 1).
TEST(Errors, AFailureAfterSomeSubscriptionsFreesThemAll) {
  TempDir tmp;
  std::string deep = tmp.path();
  // Each level adds 201 bytes. From an 8-byte temporary path, ten levels give 2018 and the
  // eleventh 2219, where the loop ends. That is still below Linux's PATH_MAX of 4096, so
  // make_folder() can use the whole path.
  while (deep.size() < 2100) {
    deep += "/" + std::string(200, 'd');
    make_folder(deep);
  }
  std::string out, err;
  EXPECT_EQ(run_to_end({tmp.path(), deep}, out, err), 8) << err;
  EXPECT_NE(err.find("path too long"), std::string::npos) << err;
  EXPECT_EQ(err.find("internal error"), std::string::npos) << err;
}

// A path past the host's limit is one cause, with one status, however it is
// given: relative or absolute, short enough for the system or not.
TEST(Errors, APathPastTheHostsLimitHasOneStatusGivenRelativeOrAbsolute) {
  TempDir tmp;
  // Made one step at a time from an open folder, as paths past the system's
  // limit cannot be used whole.
  std::string deep = tmp.path(), past_host, past_system;
  // fds[i] is the folder i levels down. All stay open because the removal at the end needs each
  // parent's descriptor.
  std::vector<int> fds{open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY)};
  const std::string name(200, 'd');
  // 4300 lies past PATH_MAX (4096). From an 8-byte temporary path the loop ends after 22 levels,
  // at 4430 bytes.
  while (deep.size() < 4300) {
    ASSERT_EQ(mkdirat(fds.back(), name.c_str(), 0755), 0);
    fds.push_back(openat(fds.back(), name.c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_GE(fds.back(), 0);
    deep += "/" + name;
    // Keeps only the first path over 2100 bytes, which is at most 2301 long and so one the system
    // itself still accepts.
    if (past_host.empty() && deep.size() > 2100) past_host = deep;
  }
  past_system = deep;
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // One "../" for each component of the working directory leads up to the root: "/home/u" gives
  // "../../". The test for a following character keeps a working directory of "/" from adding one.
  // The absolute paths are then appended without their leading slash.
  std::string up;
  for (const char *c = cwd; *c; ++c)
    if (*c == '/' && c[1] != '\0') up += "../";
  struct Case {
    const char *what;
    std::vector<std::string> args;
  } cases[] = {
      {"absolute, past the host", {past_host}},
      {"relative, past the host", {up + past_host.substr(1)}},
      {"absolute, past the system", {past_system}},
      {"relative, past the system", {up + past_system.substr(1)}},
      {"recursive, absolute, past the system", {"-r", past_system}},
  };
  for (const Case &c : cases) {
    std::string out, err;
    EXPECT_EQ(run_to_end(c.args, out, err), 8) << c.what << ": " << err;
    EXPECT_NE(err.find("path too long for the host"), std::string::npos) << c.what << ": " << err;
  }
  // Taken down from the bottom, as it was made.
  for (size_t i = fds.size() - 1; i > 0; --i) {
    // Each folder is empty by now, as its only child went in the round before. It is removed by
    // name through its parent's descriptor, since the deepest paths are too long to be used whole.
    close(fds[i]);
    unlinkat(fds[i - 1], name.c_str(), AT_REMOVEDIR);
  }
  // The test's own folder is only closed here, not removed.
  close(fds[0]);
}
