// The journal socket against clients that misbehave: malformed requests get
// an error and lose the connection, and neither they nor clients that stall
// or stop reading hold up anyone else.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <vector>

#include "journal_daemon.h"
#include "raw_connection.h"
#include "temp_dir.h"

namespace {

using journal_wire::Kind;

// The low `bytes` bytes of the value, lowest first, as the wire has its numbers: le(500, 2) is
// 0xf4 0x01.
std::string le(std::uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  return out;
}

// Builds a history request by hand: the kind, a since-id of 0 in 8 bytes, the folder count in 2,
// then each path behind a 2-byte length. The count is given apart from the paths so that a case
// can make them disagree. With no paths the body is 1 + 8 + 2 = 11 bytes.
std::string history_body(const std::vector<std::string> &paths, std::size_t count) {
  std::string body(1, static_cast<char>(Kind::history));
  body += le(0, 8) + le(count, 2);
  for (const std::string &p : paths) body += le(p.size(), 2) + p;
  return body;
}

// The service answers a fresh client at once.
bool answers(const std::string &socket) {
  journal_wire::Client client;
  journal_wire::JournalInfo info;
  std::string error;
  return client.connect(socket, error) && client.state(info, error) && info.latest_id != 0;
}

// Each test has a daemon of its own. The folder is declared first because the daemon is built from
// its path and has to be gone before it.
class JournalProtocol : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(daemon_.start()) << daemon_.log(); }
  TempDir tmp_;
  JournalDaemon daemon_{tmp_.path()};
};

TEST_F(JournalProtocol, AMalformedRequestGetsAnErrorAndTheConnectionEnds) {
  struct Case {
    const char *what;
    std::string bytes;  // the whole frame, header included
  } cases[] = {
      {"an empty frame", le(0, 4)},
      {"a frame past the bound", le(64 * 1024 + 1, 4) + std::string(64, 'x')},
      {"a length of 4 GiB", le(0xffffffff, 4)},
      {"an unknown request", le(1, 4) + "\x7f"},
      {"a reply's kind", le(1, 4) + "\x81"},
      {"bytes after a state request", le(2, 4) + std::string("\x01\x00", 2)},
      {"a history without folders", le(11, 4) + history_body({}, 0)},
      {"a relative folder",
       [] {
         // The frame's length is right in this case and those after it, so the fault lies in the
         // body alone.
         std::string b = history_body({"tmp/x"}, 1);
         return le(b.size(), 4) + b;
       }()},
      {"a folder with a NUL",
       [] {
         // The explicit length of 6 keeps the NUL and the x; a plain literal would end at "/tmp".
         std::string b = history_body({std::string("/tmp\0x", 6)}, 1);
         return le(b.size(), 4) + b;
       }()},
      {"more folders than named",
       [] {
         std::string b = history_body({"/a"}, 2);
         return le(b.size(), 4) + b;
       }()},
      {"a folder's length past the frame",
       [] {
         // Counts one folder and gives it 500 bytes, of which the frame holds 4.
         std::string b = history_body({}, 1) + le(500, 2) + "/abc";
         return le(b.size(), 4) + b;
       }()},
      {"65 folders",
       [] {
         // One folder too many. The body is only 11 + 65 * 4 = 271 bytes, so it is the count that
         // is refused and not the size.
         std::string b = history_body(std::vector<std::string>(65, "/a"), 65);
         return le(b.size(), 4) + b;
       }()},
      {"a folder past 4096 bytes",
       [] {
         // With the slash, 4,097 bytes: one past the bound.
         std::string b = history_body({"/" + std::string(4096, 'a')}, 1);
         return le(b.size(), 4) + b;
       }()},
  };
  for (const Case &c : cases) {
    // A new connection for each case, since the one before was ended by the service.
    RawConnection conn(daemon_.socket());
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(conn.send_bytes(c.bytes)) << c.what;
    std::string body;
    // The reply has views into `body`, so the body has to stay as it is while the reply is
    // examined.
    journal_wire::Reply reply;
    ASSERT_TRUE(conn.next_reply(body, reply)) << c.what;
    EXPECT_EQ(reply.kind, Kind::error) << c.what;
    EXPECT_EQ(reply.error_code, static_cast<std::uint16_t>(journal_wire::ErrorCode::malformed))
        << c.what;
    EXPECT_FALSE(reply.error_text.empty()) << c.what;
    EXPECT_TRUE(conn.closed_by_peer()) << c.what;
  }
  // After all of that the service still takes a new client.
  EXPECT_TRUE(answers(daemon_.socket()));
}

TEST_F(JournalProtocol, SeveralRequestsOnOneConnection) {
  RawConnection conn(daemon_.socket());
  std::string body;
  journal_wire::Reply reply;
  // The connection stays open after a good reply, unlike after a malformed request.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(conn.send_frame(journal_wire::encode_request({Kind::state, 0, 0, {}})));
    ASSERT_TRUE(conn.next_reply(body, reply));
    EXPECT_EQ(reply.kind, Kind::state_reply);
  }
  ASSERT_TRUE(conn.send_frame(journal_wire::encode_request({Kind::history, 0, 0, {tmp_.path()}})));
  // How many changes there are at most, then the changes, then the end.
  ASSERT_TRUE(conn.next_reply(body, reply));
  EXPECT_EQ(reply.kind, Kind::history_size);
  // An empty history would have its end here at once, so the loop starts from whatever kind
  // arrives.
  ASSERT_TRUE(conn.next_reply(body, reply));
  while (reply.kind == Kind::changes) ASSERT_TRUE(conn.next_reply(body, reply));
  EXPECT_EQ(reply.kind, Kind::history_end);
  EXPECT_FALSE(reply.whole);  // from id 0: the journal does not reach back that far
}

TEST_F(JournalProtocol, StalledAndSilentClientsHoldUpNoOne) {
  std::vector<std::unique_ptr<RawConnection>> stalled;
  // Half a header, half a body, a big history never read, and one that
  // never says anything.
  for (int i = 0; i < 3; ++i) stalled.push_back(std::make_unique<RawConnection>(daemon_.socket()));
  // Two of the header's four bytes.
  ASSERT_TRUE(stalled[0]->send_bytes(le(40, 2)));
  // Announces 40 bytes and sends one. The third connection stays silent.
  ASSERT_TRUE(stalled[1]->send_bytes(le(40, 4) + "\x02"));
  // Enough history that its replies fill the socket's buffers.
  const std::string busy = tmp_.make_folder("busy");
  for (int i = 0; i < 3000; ++i)
    std::ofstream(busy + "/file-with-a-long-name-" + std::to_string(i));
  // The readers below must ask only once the changes are recorded, or their replies would be too
  // small to block anything.
  ASSERT_TRUE(wait_for_history(daemon_.socket(), 0, {busy},
                               [](const History &h) { return h.changes.size() >= 3000; }));
  // They ask for everything under "/" and never read a byte of it. Keeping them in the list holds
  // their sockets open to the end of the test.
  for (int i = 0; i < 4; ++i) {
    auto reader = std::make_unique<RawConnection>(daemon_.socket());
    ASSERT_TRUE(reader->send_frame(journal_wire::encode_request({Kind::history, 0, 0, {"/"}})));
    stalled.push_back(std::move(reader));
  }
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(answers(daemon_.socket())) << i;
  // A whole large history gets through while the blocked ones wait.
  History h = read_history(daemon_.socket(), 0, {busy});
  EXPECT_GE(h.changes.size(), 3000u) << h.error;
}

TEST_F(JournalProtocol, ConnectionsPerUserAreBounded) {
  std::vector<std::unique_ptr<RawConnection>> held;
  // Waiting for each reply proves that the connection was admitted, so all 16 places are taken
  // before the next one comes.
  for (int i = 0; i < 16; ++i) {
    held.push_back(std::make_unique<RawConnection>(daemon_.socket()));
    std::string body;
    journal_wire::Reply reply;
    ASSERT_TRUE(held.back()->send_frame(journal_wire::encode_request({Kind::state, 0, 0, {}})));
    ASSERT_TRUE(held.back()->next_reply(body, reply)) << i;
  }
  RawConnection extra(daemon_.socket());
  std::string body;
  journal_wire::Reply reply;
  // The refusal comes unasked: this client has sent nothing.
  ASSERT_TRUE(extra.next_reply(body, reply));
  EXPECT_EQ(reply.kind, Kind::error);
  EXPECT_EQ(reply.error_code, static_cast<std::uint16_t>(journal_wire::ErrorCode::busy));
  // Once one goes, another may come, at once: a client that closes a
  // connection and opens the next is not refused for the slot it gave back.
  for (int round = 0; round < 20; ++round) {
    held.erase(held.begin());
    held.push_back(std::make_unique<RawConnection>(daemon_.socket()));
    ASSERT_TRUE(held.back()->send_frame(journal_wire::encode_request({Kind::state, 0, 0, {}})));
    ASSERT_TRUE(held.back()->next_reply(body, reply)) << round;
    EXPECT_EQ(reply.kind, Kind::state_reply) << round;
  }
}

TEST_F(JournalProtocol, RootPurgesHistoryAndTheStartOfWholeHistoryMovesPastIt) {
  const std::string tree = tmp_.make_folder("purged");
  // Taken before the file is made, so its changes come after this id.
  const std::uint64_t since = journal_state(daemon_.socket()).latest_id;
  std::ofstream(tree + "/one");
  History h;
  // The test keeps each history it is shown in `h`, so the one that ended the wait is there
  // afterwards.
  ASSERT_TRUE(wait_for_history(daemon_.socket(), since, {tree}, [&](const History &got) {
    return !(h = got).of(tree, "one").empty();
  }));
  const std::uint64_t through = h.of(tree, "one").back().id;
  journal_wire::Client client;
  std::string error;
  ASSERT_TRUE(client.connect(daemon_.socket(), error)) << error;
  ASSERT_TRUE(client.purge_through(through, error)) << error;
  h = read_history(daemon_.socket(), since, {tree});
  EXPECT_TRUE(h.of(tree, "one").empty());
  // Asked from before the purged changes, the history has a hole; asked from `through` itself, it
  // needs nothing that was purged.
  EXPECT_FALSE(h.whole);
  EXPECT_GE(h.info.complete_since, through);
  EXPECT_TRUE(read_history(daemon_.socket(), through, {tree}).whole);
}

TEST_F(JournalProtocol, TheLastIdBeforeATime) {
  const std::string tree = tmp_.make_folder("timed");
  const std::uint64_t since = journal_state(daemon_.socket()).latest_id;
  std::ofstream(tree + "/early");
  History h;
  ASSERT_TRUE(wait_for_history(daemon_.socket(), since, {tree}, [&](const History &got) {
    return !(h = got).of(tree, "early").empty();
  }));
  const std::uint64_t early = h.of(tree, "early").back().id;
  journal_wire::Client client;
  std::string error;
  std::uint64_t id = 0;
  ASSERT_TRUE(client.connect(daemon_.socket(), error)) << error;
  // Ids are the clock's microseconds: a time (in nanoseconds) just past the change's id.
  ASSERT_TRUE(client.last_id_before((static_cast<std::int64_t>(early) + 1) * 1000, id, error))
      << error;
  // At least, not exactly: another change may have had an id in between.
  EXPECT_GE(id, early);
  // A second before `since`, which is 1,000,000 microseconds, then times 1,000 for nanoseconds.
  // `since` itself is too late for that time.
  ASSERT_TRUE(
      client.last_id_before((static_cast<std::int64_t>(since) - 1'000'000) * 1000, id, error));
  EXPECT_LT(id, since);
}

}  // namespace
