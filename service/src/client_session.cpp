#include "client_session.h"

#include <journal_wire/frame_io.h>
#include <journal_wire/journal_wire.h>
#include <malloc.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "access_checker.h"
#include "event_ids.h"
#include "gap_records.h"
#include "journal_reader.h"
#include "platform/FSEvents.h"

namespace service {
namespace {

using journal_wire::ErrorCode;
using journal_wire::FrameRead;
using journal_wire::Kind;
using journal_wire::read_frame;
using journal_wire::write_frame;
using std::chrono::milliseconds;

// A history is read this many changes at a time, each chunk from a snapshot
// of its own that ends before the chunk is sent.
constexpr std::size_t kChunkRows = 1024;
// Changes go out in frames of about this size (well under the largest a
// frame may be), so that many answers at once hold little memory.
constexpr std::size_t kFrameBytes = 64 * 1024;
// How long one permission check may take (a file system that hangs).
constexpr auto kCheckWait = milliseconds(500);
// Per request, the folders whose answer is kept: past this the answers
// start again (each costs a check to learn again).
constexpr std::size_t kKeptAnswers = 16 * 1024;
// Past this many folders to rescan, the client is told to rescan it all.
constexpr std::size_t kMaxCovers = 1024;
// Histories read at once for one user: however many connections it opens,
// a user's large requests take this many cores and this much memory at
// most, and the others' wait their turn (for this long at most).
constexpr int kHistoriesPerUser = 2;
constexpr auto kTurnWait = std::chrono::seconds(60);

bool hung_up(int fd) {
  pollfd p{fd, 0, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR));
}

// This thread at the lowest CPU priority for as long as the object lives.
class LowerPriority {
 public:
  LowerPriority() : before_(getpriority(PRIO_PROCESS, 0)) { setpriority(PRIO_PROCESS, 0, 19); }
  ~LowerPriority() { setpriority(PRIO_PROCESS, 0, before_); }
  LowerPriority(const LowerPriority &) = delete;
  LowerPriority &operator=(const LowerPriority &) = delete;

 private:
  const int before_;
};

// A turn at reading a history, held for as long as the object lives. The
// wait ends early when the connection does (the client left, or the
// service is stopping).
class HistoryTurn {
 public:
  HistoryTurn(uid_t uid, int fd) : uid_(uid) {
    const auto until = std::chrono::steady_clock::now() + kTurnWait;
    std::unique_lock lock(mutex());
    while (!(held_ = reading()[uid] < kHistoriesPerUser)) {
      if (std::chrono::steady_clock::now() >= until || hung_up(fd)) return;
      changed().wait_for(lock, milliseconds(100));
    }
    ++reading()[uid];
  }
  ~HistoryTurn() {
    if (!held_) return;
    std::lock_guard lock(mutex());
    if (--reading()[uid_] == 0) reading().erase(uid_);
    changed().notify_all();
  }
  HistoryTurn(const HistoryTurn &) = delete;
  HistoryTurn &operator=(const HistoryTurn &) = delete;
  bool held() const { return held_; }

 private:
  static std::mutex &mutex() {
    static std::mutex m;
    return m;
  }
  static std::condition_variable &changed() {
    static std::condition_variable c;
    return c;
  }
  static std::map<uid_t, int> &reading() {
    static std::map<uid_t, int> r;
    return r;
  }
  const uid_t uid_;
  bool held_ = false;
};

journal_wire::JournalInfo info_of(const JournalState &state) {
  journal_wire::JournalInfo info;
  info.latest_id = state.latest_id;
  info.complete_since = state.complete_since;
  info.uuid = state.uuid;
  return info;
}

// What took place where whole history begins: the gap recorded there. The
// service's own doing, told to every client like `complete_since` itself.
journal_wire::HistoryStart history_start(JournalReader &reader, std::uint64_t complete_since) {
  using journal_wire::HistoryStart;
  std::vector<GapRecord> gaps;
  if (complete_since == 0 || !reader.gaps_after(complete_since - 1, gaps) || gaps.empty() ||
      gaps.front().id != complete_since)
    return HistoryStart::unknown;
  const GapRecord &gap = gaps.front();
  if (gap.state == GapState::scanning) return HistoryStart::being_scanned;
  if (gap.state == GapState::reconstructed) return HistoryStart::partly_reconstructed;
  // Forgetting is recorded without times; a new journal's first start has
  // no moment recorded before it.
  if (gap.to_time == 0) return HistoryStart::forgotten;
  if (gap.from_time == 0) return HistoryStart::journal_began;
  return HistoryStart::not_recorded;
}

bool below(std::string_view folder, std::string_view root) {
  if (root == "/") return true;
  return folder.starts_with(root) && (folder.size() == root.size() || folder[root.size()] == '/');
}

std::string parent_of(std::string_view folder) {
  const std::size_t slash = folder.rfind('/');
  return slash == 0 || slash == std::string_view::npos ? "/" : std::string(folder.substr(0, slash));
}

std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The id to tell a client that may not see everything as "latest": a
// reading of the clock, taken before the writer caught up, so that every id
// at or below it is on disk and every later one above it, whatever
// happened where the client may not look.
std::uint64_t clock_id() { return event_id_at(realtime_ns()); }

class Session {
 public:
  Session(int fd, const PeerCredentials &peer, const std::string &dir, const JournalWriter &writer,
          const SessionLimits &limits)
      : fd_(fd), peer_(peer), dir_(dir), writer_(writer), limits_(limits) {}

  void run();

 private:
  // What a client is given of the changes in one folder.
  struct Answer {
    enum Kind { sent, hidden, covered, unanswered } kind = hidden;
    std::string cover;  // covered: the folder the client is told to rescan
  };

  bool reply(const std::string &body) {
    return write_frame(fd_, body, milliseconds(limits_.write_ms));
  }
  bool fail(ErrorCode code, const std::string &text) {
    reply(journal_wire::encode_error(code, text));
    return false;
  }
  bool sees_everything() const { return peer_.uid == 0; }
  bool answer(const journal_wire::Request &request);
  bool state();
  bool id_before_time(std::int64_t time_ns);
  bool history(const journal_wire::Request &request);
  // Asks, in one hand-over, about the folders of `rows` not answered yet;
  // false when the checks did not finish in time.
  bool check_folders(const std::vector<StoredChange> &rows, const std::vector<std::string> &roots);
  const Answer &answer_for(const StoredChange &c, const std::vector<std::string> &roots);
  Answer covered(const std::string &folder, const std::vector<std::string> &roots);
  std::optional<bool> listable(const std::string &folder);

  const int fd_;
  const PeerCredentials &peer_;
  const std::string &dir_;
  const JournalWriter &writer_;
  const SessionLimits &limits_;
  std::unique_ptr<JournalReader> reader_;
  std::unique_ptr<AccessChecker> checker_;
  // Per history request: folder number -> what the client gets of it, and
  // folder path -> whether the client may list it (for rescans).
  std::unordered_map<std::int64_t, Answer> answers_;
  std::unordered_map<std::string, bool> listable_;
};

void Session::run() {
  std::string body, error;
  for (;;) {
    switch (read_frame(fd_, journal_wire::kMaxRequest, milliseconds(limits_.idle_ms),
                       milliseconds(limits_.frame_ms), body)) {
      case FrameRead::frame:
        break;
      case FrameRead::malformed:
        fail(ErrorCode::malformed, "a frame's length must be 1 to 65536 bytes");
        return;
      case FrameRead::timed_out:
      case FrameRead::closed:
        return;
    }
    journal_wire::Request request;
    if (!journal_wire::parse_request(body, request, error)) {
      fail(ErrorCode::malformed, error);
      return;
    }
    if (!reader_) {
      reader_ = JournalReader::open(dir_, error);
      if (!reader_) {
        fail(ErrorCode::unavailable, "the journal cannot be read");
        return;
      }
    }
    if (!answer(request)) return;
  }
}

bool Session::answer(const journal_wire::Request &request) {
  switch (request.kind) {
    case Kind::state:
      return state();
    case Kind::id_before_time:
      return id_before_time(request.time);
    case Kind::purge:
      if (peer_.uid != 0) return fail(ErrorCode::not_permitted, "only root may purge history");
      if (!writer_.purge_through(request.id))
        return fail(ErrorCode::unavailable, "the journal cannot be written");
      return reply(journal_wire::encode_done());
    case Kind::history:
      return history(request);
    default:
      return fail(ErrorCode::malformed, "not a request");
  }
}

bool Session::state() {
  JournalState state;
  if (sees_everything()) {
    if (!reader_->state(state)) return fail(ErrorCode::unavailable, "the journal cannot be read");
    journal_wire::JournalInfo info = info_of(state);
    info.start = history_start(*reader_, state.complete_since);
    return reply(journal_wire::encode_info(Kind::state_reply, info, false));
  }
  const std::uint64_t now = clock_id();
  if (!writer_.catch_up()) return fail(ErrorCode::busy, "the journal is behind; ask again");
  if (!reader_->state(state)) return fail(ErrorCode::unavailable, "the journal cannot be read");
  journal_wire::JournalInfo info = info_of(state);
  info.latest_id = now;
  info.start = history_start(*reader_, state.complete_since);
  return reply(journal_wire::encode_info(Kind::state_reply, info, false));
}

bool Session::id_before_time(std::int64_t time_ns) {
  if (!sees_everything()) {
    // From the clock alone: a change at or after the time has an id above
    // this, and one below it was made before the time.
    const std::uint64_t at = event_id_at(time_ns);
    return reply(journal_wire::encode_id(std::min(at > 0 ? at - 1 : 0, clock_id())));
  }
  // Changes made before the request but not yet read from the kernel would otherwise be
  // recorded after the id given, and reported again to a client that asks from it.
  writer_.catch_up();
  return reply(journal_wire::encode_id(reader_->last_id_before(time_ns)));
}

std::optional<bool> Session::listable(const std::string &folder) {
  if (listable_.size() >= kKeptAnswers) listable_.clear();
  auto [it, fresh] = listable_.try_emplace(folder, false);
  if (!fresh) return it->second;
  const auto answer = checker_->check(folder, "", AccessChecker::Clock::now() + kCheckWait);
  if (answer == AccessChecker::Answer::timed_out) {
    listable_.erase(it);
    return std::nullopt;
  }
  it->second = answer == AccessChecker::Answer::listable;
  return it->second;
}

Session::Answer Session::covered(const std::string &folder, const std::vector<std::string> &roots) {
  // The deepest root the folder lies in bounds the search: the client asked
  // about nothing above it.
  const std::string *root = nullptr;
  for (const std::string &r : roots)
    if (below(folder, r) && (!root || r.size() > root->size())) root = &r;
  if (!root) return {};
  for (std::string at = folder == *root ? folder : parent_of(folder);; at = parent_of(at)) {
    const std::optional<bool> yes = listable(at);
    if (!yes) return {Answer::unanswered, {}};
    if (*yes) return {Answer::covered, at};
    if (at == *root || at == "/") return {};
  }
}

bool Session::check_folders(const std::vector<StoredChange> &rows,
                            const std::vector<std::string> &roots) {
  if (answers_.size() + rows.size() > kKeptAnswers) answers_.clear();
  std::vector<AccessChecker::Question> questions;
  std::vector<std::int64_t> folders;
  for (const StoredChange &c : rows) {
    if (c.identity.empty() || answers_.count(c.folder_id)) continue;
    answers_[c.folder_id] = {Answer::unanswered, {}};
    questions.push_back({c.folder, c.identity});
    folders.push_back(c.folder_id);
  }
  if (questions.empty()) return true;
  std::vector<AccessChecker::Answer> answers;
  // Each check takes microseconds unless a file system hangs.
  checker_->check_all(
      questions, answers,
      AccessChecker::Clock::now() + kCheckWait + questions.size() * milliseconds(1));
  for (std::size_t i = 0; i < questions.size(); ++i) {
    Answer &answer = answers_[folders[i]];
    switch (answers[i]) {
      case AccessChecker::Answer::listable:
        answer = {Answer::sent, {}};
        break;
      case AccessChecker::Answer::not_listable:
        answer = {Answer::hidden, {}};
        break;
      case AccessChecker::Answer::other_folder:
        answer = covered(questions[i].folder, roots);
        break;
      case AccessChecker::Answer::timed_out:
        return false;
    }
    if (answer.kind == Answer::unanswered) return false;
  }
  return true;
}

const Session::Answer &Session::answer_for(const StoredChange &c,
                                           const std::vector<std::string> &roots) {
  if (answers_.size() >= kKeptAnswers) answers_.clear();
  auto [it, fresh] = answers_.try_emplace(c.folder_id);
  if (!fresh) return it->second;
  using Checked = AccessChecker::Answer;
  // A folder whose identity was not recorded cannot be told from one made
  // at its path since: treated as replaced.
  const Checked checked =
      c.identity.empty()
          ? Checked::other_folder
          : checker_->check(c.folder, c.identity, AccessChecker::Clock::now() + kCheckWait);
  switch (checked) {
    case Checked::listable:
      it->second = {Answer::sent, {}};
      break;
    case Checked::not_listable:
      it->second = {Answer::hidden, {}};
      break;
    case Checked::other_folder:
      // Gone or replaced since: what happened in it stays with whoever could
      // list it then; the nearest folder this client may list is rescanned.
      it->second = covered(c.folder, roots);
      break;
    case Checked::timed_out:
      it->second = {Answer::unanswered, {}};
      break;
  }
  Answer &answer = it->second;
  if (answer.kind == Answer::unanswered) {
    answers_.erase(it);
    static const Answer unanswered{Answer::unanswered, {}};
    return unanswered;
  }
  return answer;
}

bool Session::history(const journal_wire::Request &request) {
  const bool everything = sees_everything();
  const HistoryTurn turn(peer_.uid, fd_);
  if (!turn.held()) return fail(ErrorCode::busy, "too many histories being read for this user");
  std::string error;
  if (!everything && !checker_) {
    checker_ = AccessChecker::start(peer_, error);
    if (!checker_) return fail(ErrorCode::busy, "no permission checker: " + error);
  }
  const std::uint64_t now = clock_id();
  // What the kernel has reported is recorded first, so that the history
  // covers whatever happened before it was asked for.
  if (!writer_.catch_up() && !everything)
    return fail(ErrorCode::busy, "the journal is behind; ask again");
  // A gap still being scanned is waited for, then answered as it stands.
  // Its changes are all recorded before it is closed, so a gap read as
  // reconstructed here has them all within the history read next.
  if (writer_.await_catch_up) writer_.await_catch_up(request.id, limits_.catch_up_ms);
  std::vector<GapRecord> gaps;
  if (!reader_->gaps_after(request.id, gaps))
    return fail(ErrorCode::unavailable, "the journal cannot be read");
  HistoryCursor cursor;
  HistoryRange &range = cursor.range;
  range.after = request.id;
  for (const std::string &path : request.paths)
    range.roots.push_back(without_trailing_slashes(path));
  answers_.clear();
  listable_.clear();
  std::set<std::string> covers;
  journal_wire::ChangesFrame frame;
  JournalState state;
  std::vector<StoredChange> rows;
  bool first = true, whole = true;
  std::uint64_t last_sent = 0;
  std::size_t framed = 0;  // about how many bytes the frame holds
  std::optional<LowerPriority> behind;
  for (;;) {
    if (!reader_->chunk(cursor, kChunkRows, state, rows))
      return fail(ErrorCode::unavailable, "the journal cannot be read");
    if (first) {
      // The history's end is where it stood when it was asked for.
      range.through = state.latest_id;
      first = false;
      if (everything) {
        const std::optional<std::uint64_t> count =
            reader_->count({request.id, range.through, range.roots});
        if (!count) return fail(ErrorCode::unavailable, "the journal cannot be read");
        if (!reply(journal_wire::encode_history_size(*count))) return false;
      }
    }
    if (!everything && !check_folders(rows, range.roots)) {
      checker_.reset();
      return fail(ErrorCode::unavailable, "a permission check did not finish in time");
    }
    if (rows.size() == kChunkRows && !behind) {
      // A large history: small requests of anyone else's go first.
      behind.emplace();
      if (checker_) checker_->run_behind();
    }
    for (const StoredChange &c : rows) {
      if (!everything) {
        const Answer &answer = answer_for(c, range.roots);
        if (answer.kind == Answer::unanswered) {
          checker_.reset();
          return fail(ErrorCode::unavailable, "a permission check did not finish in time");
        }
        if (answer.kind == Answer::covered && covers.size() <= kMaxCovers)
          covers.insert(answer.cover);
        if (answer.kind != Answer::sent) continue;
      }
      const journal_wire::WireChange change{c.id, c.time_ns, c.flags, c.folder, c.name};
      if (!journal_wire::ChangesFrame::sendable(change)) {
        whole = false;  // the client must look for itself
        continue;
      }
      if (framed >= kFrameBytes || !frame.add(change)) {
        if (!reply(frame.body())) return false;
        frame.clear();
        frame.add(change);
        framed = 0;
      }
      framed += c.folder.size() + c.name.size() + 32;
      last_sent = c.id;
    }
    if (rows.size() < kChunkRows) break;
  }
  journal_wire::JournalInfo info = info_of(state);
  if (!everything) {
    info.latest_id = std::max(now, last_sent);
    if (covers.size() > kMaxCovers) {
      covers.clear();
      whole = false;
    }
    const std::string none;
    for (const std::string &folder : covers) {
      const journal_wire::WireChange change{
          info.latest_id, realtime_ns(),
          kFSEventStreamEventFlagMustScanSubDirs | kFSEventStreamEventFlagItemIsDir, folder, none};
      if (!frame.add(change)) {
        if (!reply(frame.body())) return false;
        frame.clear();
        frame.add(change);
      }
    }
  } else {
    info.latest_id = range.through;
  }
  if (frame.count() > 0 && !reply(frame.body())) return false;
  // The gaps read again: history pruned or purged meanwhile may have taken
  // rows not read yet, and leaves a gap of its own where it ends.
  std::vector<GapRecord> gaps_now;
  whole = whole && writer_.recording() &&
          (request.id >= state.complete_since || (gaps_reconstructed_for(gaps, request.paths) &&
                                                  reader_->gaps_after(request.id, gaps_now) &&
                                                  gaps_reconstructed_for(gaps_now, request.paths)));
  return reply(journal_wire::encode_info(Kind::history_end, info, whole));
}

}  // namespace

void serve_client(int fd, const PeerCredentials &peer, const std::string &journal_dir,
                  const JournalWriter &writer, const SessionLimits &limits) {
  Session(fd, peer, journal_dir, writer, limits).run();
  // What the session's reads took goes back to the system, not kept by the
  // allocator for the next one.
  malloc_trim(0);
}

}  // namespace service
