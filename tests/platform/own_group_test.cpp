// Whose changes count as this process's own: the group set with
// platform_set_own_process_group, on real processes that end and are reaped
// before their changes would be read.
#include "fsevents/own_group.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

using platform::fsevents::kOwnGroupAfterEnd;
using platform::fsevents::made_by_own_group;
using platform::fsevents::set_own_process_group;

// A process group of its own: the leader starts one member, tells its pid,
// reaps it once told to end it, then waits to be ended itself.
struct CommandGroup {
  CommandGroup() {
    EXPECT_EQ(pipe(to_leader), 0);
    EXPECT_EQ(pipe(from_leader), 0);
    leader = fork();
    if (leader == 0) {
      setpgid(0, 0);
      pid_t member = fork();
      if (member == 0) {
        pause();
        _exit(0);
      }
      char byte = 0;
      if (write(from_leader[1], &member, sizeof member) != sizeof member) _exit(1);
      if (read(to_leader[0], &byte, 1) != 1) _exit(1);
      kill(member, SIGKILL);
      waitpid(member, nullptr, 0);
      if (write(from_leader[1], &byte, 1) != 1) _exit(1);
      pause();
      _exit(0);
    }
    setpgid(leader, leader);  // as posix_spawn's SETPGROUP does, before anything runs
    EXPECT_EQ(read(from_leader[0], &member, sizeof member), static_cast<ssize_t>(sizeof member));
  }
  ~CommandGroup() {
    end_leader();
    for (int fd : {to_leader[0], to_leader[1], from_leader[0], from_leader[1]}) close(fd);
  }
  // The member ends, and its leader reaps it.
  void end_member() {
    char byte = 0;
    ASSERT_EQ(write(to_leader[1], &byte, 1), 1);
    ASSERT_EQ(read(from_leader[0], &byte, 1), 1);
  }
  void end_leader() {
    if (leader <= 0) return;
    kill(-leader, SIGKILL);  // and a member still there
    waitpid(leader, nullptr, 0);
    leader = 0;
  }

  int to_leader[2] = {-1, -1};
  int from_leader[2] = {-1, -1};
  pid_t leader = 0;
  pid_t member = 0;
};

}  // namespace

TEST(OwnProcessGroup, ItsLeaderAndMembersSeenCountAfterTheyAreReaped) {
  CommandGroup command;
  const pid_t leader = command.leader, member = command.member;
  set_own_process_group(leader);
  EXPECT_FALSE(made_by_own_group(getpid()));
  EXPECT_TRUE(made_by_own_group(member));  // seen while it runs
  command.end_member();
  ASSERT_NE(getpgid(member), leader) << "the member is reaped";
  EXPECT_TRUE(made_by_own_group(member));
  command.end_leader();
  ASSERT_NE(getpgid(leader), leader) << "the leader is reaped";
  EXPECT_TRUE(made_by_own_group(leader));
  EXPECT_FALSE(made_by_own_group(getppid()));
  set_own_process_group(0);
}

TEST(OwnProcessGroup, AGroupSetAsideCountsForAWhileOnly) {
  CommandGroup first;
  set_own_process_group(first.leader);
  ASSERT_TRUE(made_by_own_group(first.member));
  const pid_t leader = first.leader, member = first.member;
  first.end_member();
  first.end_leader();
  // The next command's group, then none: the first one's last changes may
  // still be on their way.
  CommandGroup second;
  set_own_process_group(second.leader);
  set_own_process_group(0);
  EXPECT_TRUE(made_by_own_group(leader));
  EXPECT_TRUE(made_by_own_group(member));
  EXPECT_TRUE(made_by_own_group(second.member));
  std::this_thread::sleep_for(std::chrono::duration<double>(kOwnGroupAfterEnd + 0.2));
  EXPECT_FALSE(made_by_own_group(leader));
  EXPECT_FALSE(made_by_own_group(member));
  // A process of a group set aside and gone by is no longer this one's own.
  EXPECT_FALSE(made_by_own_group(second.member));
}
