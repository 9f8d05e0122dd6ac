// The example programs, run on real folders as their users would run them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "../platform/stream_support.h"

namespace {

// A program with pipes on its standard input and output.
class Program {
 public:
  // If a pipe can't be made, pid_ and both descriptors stay -1 and the destructor has nothing to
  // close or kill. The arguments are taken by value because execv wants pointers to writable
  // characters.
  explicit Program(std::vector<std::string> args) {
    int in[2], out[2];
    // Close-on-exec drops the pipes' original descriptors in the child, while the copies dup2 puts
    // on 0 and 1 stay open. Otherwise the child would hold the write end of its own input and
    // never see it end.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::vector<char *> argv;
      for (std::string &a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // _exit skips the exit handlers and stdio buffers that the child inherited from the test
      // process. It is reached only if execv fails.
      _exit(127);
    }
    close(in[0]);
    // With the parent's copy of the write end closed, read returns 0 once the program has ended,
    // which is how line() notices.
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  // A program already collected by exit_status() has pid_ at -1 and is left alone; one still
  // running is killed and reaped, so a failed test leaves no process behind.
  ~Program() {
    close_input();
    if (output_ >= 0) close(output_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  void send(const std::string &text) {
    ASSERT_EQ(write(input_, text.data(), text.size()), ssize_t(text.size()));
  }
  void close_input() {
    if (input_ >= 0) close(input_);
    input_ = -1;
  }
  // The next line, or "" once the program has said nothing for `seconds`
  // (a hang guard) or ended.
  std::string line(double seconds = 30) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // Text already read is used up before the next wait. If one read brings "a\nb", this call
    // returns "a", and "b" stays in buffer_ until its newline arrives. The deadline covers the
    // whole call, so partial lines don't extend it.
    for (;;) {
      const auto end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string out = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return out;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{output_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[4096];
      const ssize_t n = read(output_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Lines until one containing `text`; false if the program ends or stalls first.
  bool until(const std::string &text, std::string *found = nullptr) {
    // Lines that don't match are consumed, so calls must follow the order in which the program
    // prints.
    for (std::string l = line(); !l.empty(); l = line())
      if (l.find(text) != std::string::npos) {
        if (found) *found = l;
        return true;
      }
    return false;
  }
  int exit_status() {
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    // Forgetting the process keeps the destructor from signalling a process id that the system may
    // have given to another process.
    pid_ = -1;
    // A death by signal is told apart from an exit as shells do it: SIGKILL, signal 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1, output_ = -1;
  std::string buffer_;
};

std::string example(const char *name) { return std::string(EXAMPLES_DIR) + "/" + name; }

TEST(Examples, TheRunLoopClientPrintsTheFolderOfAChangeAndStops) {
  TempDir dir;
  Program p({example("runloop_client"), "-n", "1", dir.path()});
  ASSERT_TRUE(p.until("watching 1 folders"));
  touch(dir / "f");
  std::string event;
  ASSERT_TRUE(p.until(" " + dir.path() + "/", &event));
  EXPECT_EQ(event.substr(0, 2), "0x");
  EXPECT_EQ(p.exit_status(), 0);
}

TEST(Examples, TheDispatchClientGetsItsEventsOnItsQueueAndEndsTheStreamThere) {
  TempDir dir;
  Program p({example("dispatch_client"), dir.path(), "1"});
  ASSERT_TRUE(p.until("watching"));
  // Making a folder changes the one that holds it, so the event expected is for the top folder.
  make_dirs(dir / "sub");
  ASSERT_TRUE(p.until(dir.path() + "/"));
  ASSERT_TRUE(p.until("done"));
  EXPECT_EQ(p.exit_status(), 0);
}

TEST(Examples, TheFileEventsClientSeesEachFileWithItsInodeWhenItFlushes) {
  TempDir dir;
  Program p({example("file_events_client"), dir.path()});
  ASSERT_TRUE(p.until("watching"));
  std::vector<std::string> files = {dir / "a.txt", dir / "b.txt"};
  for (const std::string &file : files) {
    touch(file);
    struct stat st;
    ASSERT_EQ(0, stat(file.c_str(), &st));
    p.send("flush\n");  // the latency is an hour: only the flush delivers
    std::string event;
    ASSERT_TRUE(p.until(" " + file, &event)) << file;
    unsigned flags = 0;
    unsigned long long inode = 0;
    // Both fields must parse: the flags in hexadecimal after "0x", then the inode in decimal,
    // which is compared with what stat gave for the file.
    ASSERT_EQ(std::sscanf(event.c_str(), "0x%x %llu", &flags, &inode), 2) << event;
    EXPECT_EQ(inode, st.st_ino) << event;
    EXPECT_TRUE(flags & kFSEventStreamEventFlagItemCreated) << event;
    EXPECT_TRUE(flags & kFSEventStreamEventFlagItemIsFile) << event;
    std::string flushed;
    // Reading up to this line ends the round, so the next file's search starts after the output of
    // this flush.
    ASSERT_TRUE(p.until("flushed ", &flushed));
    EXPECT_NE(flushed, "flushed " + std::to_string(kFSEventStreamEventIdSinceNow));
  }
  // The end of its input is what tells this client to stop, so it must come before the wait for
  // its status.
  p.close_input();
  EXPECT_EQ(p.exit_status(), 0);
}

}  // namespace
