#include "journal_schema.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "event_ids.h"
#include "journal_migrations.h"
#include "sqlite_statement.h"

namespace service {
namespace {

// The tables every journal starts from; journal_migrations.cpp carries them
// on to the current version.
constexpr std::int64_t kBaseVersion = 1;

constexpr const char *kCreate = R"sql(
BEGIN;
CREATE TABLE IF NOT EXISTS state(
  one INTEGER PRIMARY KEY CHECK (one = 1),
  version INTEGER NOT NULL,
  uuid BLOB NOT NULL,
  latest INTEGER NOT NULL,
  complete_since INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS folders(
  id INTEGER PRIMARY KEY,
  path BLOB NOT NULL UNIQUE,
  last_id INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS events(
  id INTEGER PRIMARY KEY,
  time INTEGER NOT NULL,
  folder INTEGER NOT NULL,
  name BLOB NOT NULL,
  flags INTEGER NOT NULL);
COMMIT;
)sql";

std::string join(const std::string &dir, const char *file) { return dir + "/" + file; }

bool random_uuid(JournalUuid &uuid) {
  std::size_t got = 0;
  while (got < uuid.size()) {
    ssize_t n = getrandom(uuid.data() + got, uuid.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0f) | 0x40);  // version 4
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3f) | 0x80);  // variant 1
  return true;
}

Database open_file(const std::string &path, int flags, std::string &error) {
  sqlite3 *raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  Database db(raw);
  if (rc != SQLITE_OK) {
    error = path + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    return nullptr;
  }
  sqlite3_extended_result_codes(raw, 1);
  // A reader waits for the writer's checkpoint rather than failing.
  sqlite3_busy_timeout(raw, 5000);
  return db;
}

// A reader's page cache: a history is read in chunks, and each reader keeps
// its own, so many readers at once stay small.
constexpr const char *kReaderCache = "PRAGMA cache_size = -256";

int primary_code(sqlite3 *db) { return sqlite3_extended_errcode(db) & 0xff; }

// What SQLite says of the files as it opens them (a write-ahead log
// replayed, damage found) goes to the opener's notes.
thread_local std::vector<std::string> *t_notes = nullptr;

void sqlite_says(void *, int code, const char *message) {
  const int primary = code & 0xff;
  if (t_notes && (code == SQLITE_NOTICE_RECOVER_WAL || primary == SQLITE_CORRUPT ||
                  primary == SQLITE_NOTADB || primary == SQLITE_WARNING))
    t_notes->push_back(message);
}

void listen_to_sqlite() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_LOG, sqlite_says, nullptr); });
}

std::uint64_t file_size(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Runs the migrations after `version`. A journal made before incremental
// vacuum was on in it gets it then, once. A step that fails is not damage:
// the history is left as it is.
bool carried_forward(sqlite3 *db, std::int64_t version, std::string &error, int &code) {
  if (!migrate_journal(db, version, error)) {
    code = SQLITE_IOERR;
    return false;
  }
  Statement mode(db, "PRAGMA auto_vacuum");
  const bool off = mode.step() == SQLITE_ROW && mode.integer(0) == 0;
  mode.reset();
  if (off && execute(db, "PRAGMA auto_vacuum = INCREMENTAL; VACUUM") != SQLITE_OK) {
    error = std::string("cannot turn incremental vacuum on: ") + sqlite3_errmsg(db);
    code = primary_code(db);
    return false;
  }
  return true;
}

// Sets the database up, or says why this file is not a usable journal.
// `code` is the fault's primary result code, taken before any rollback.
bool prepare(sqlite3 *db, std::string &error, int &code) {
  code = SQLITE_OK;
  const auto failed = [&] {
    error = sqlite3_errmsg(db);
    // No room for the log's index or a page is no room all the same.
    code = sqlite3_system_errno(db) == ENOSPC ? SQLITE_FULL : primary_code(db);
    return false;
  };
  // Incremental vacuum must be chosen before the database has its first
  // page, which the switch to WAL writes; it lets pruning give pages back
  // to the file system. Every commit is on disk before the ids in it are
  // handed to anyone, so not even a power cut takes back an id a client holds.
  if (execute(db, "PRAGMA auto_vacuum = INCREMENTAL") != SQLITE_OK ||
      execute(db,
              "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;"
              "PRAGMA journal_size_limit = 4194304;") != SQLITE_OK)
    return failed();
  if (execute(db, kCreate) != SQLITE_OK) {
    failed();
    execute(db, "ROLLBACK");
    return false;
  }
  JournalState state;
  if (read_journal_state(db, state)) {
    Statement version(db, "SELECT version FROM state");
    const std::int64_t found = version.step() == SQLITE_ROW ? version.integer(0) : 0;
    version.reset();
    if (found < kBaseVersion || found > current_journal_version()) {
      error = "not a journal this service can read";
      code = SQLITE_NOTADB;
      return false;
    }
    Statement check(db, "PRAGMA quick_check");
    if (check.step() != SQLITE_ROW || check.blob(0) != "ok") {
      if (primary_code(db) == SQLITE_FULL || primary_code(db) == SQLITE_IOERR) return failed();
      error = "damaged";
      code = SQLITE_CORRUPT;
      return false;
    }
    check.reset();
    if (state.latest_id >= kMaxEventId) {
      // Numbered in nanoseconds, before ids were microseconds: its ids would
      // sort after every new one, so it cannot be continued. Moved aside
      // whole, a new history with a uuid of its own begins.
      error = "numbered in nanoseconds, not in microseconds as event ids now are";
      code = SQLITE_CORRUPT;
      return false;
    }
    return carried_forward(db, found, error, code);
  }
  JournalUuid uuid;
  if (!random_uuid(uuid)) {
    error = "no random numbers for the journal's uuid";
    code = SQLITE_IOERR;
    return false;
  }
  // A new history: whole from its first id on.
  const auto first = static_cast<std::int64_t>(next_event_id(0));
  Statement insert(db, "INSERT INTO state VALUES (?, ?, ?, ?, ?)");
  insert.bind(1, std::int64_t{1})
      .bind(2, kBaseVersion)
      .bind(3, std::string_view(reinterpret_cast<const char *>(uuid.data()), uuid.size()))
      .bind(4, first)
      .bind(5, first);
  if (insert.step() != SQLITE_DONE) return failed();
  insert.reset();
  return carried_forward(db, kBaseVersion, error, code);
}

std::string move_aside(const std::string &dir) {
  const std::string broken =
      join(dir, kJournalFile) + ".broken-" + std::to_string(std::time(nullptr));
  for (const char *suffix : {"", "-wal", "-shm"})
    std::rename((join(dir, kJournalFile) + suffix).c_str(), (broken + suffix).c_str());
  return broken;
}

}  // namespace

bool check_journal_folder(const std::string &dir, std::string &error) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    error = dir + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = dir + ": not a folder";
    return false;
  }
  if (st.st_uid != geteuid()) {
    error = dir + ": owned by uid " + std::to_string(st.st_uid) +
            ", not by the service's; refusing a journal others could change";
    return false;
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    error = dir + ": writable by others (mode " + std::to_string((st.st_mode >> 6) & 7) +
            std::to_string((st.st_mode >> 3) & 7) + std::to_string(st.st_mode & 7) +
            "); refusing a journal others could change";
    return false;
  }
  return true;
}

Database open_journal_for_writing(const std::string &dir, std::vector<std::string> &notes,
                                  OpenFault &fault, std::string &error) {
  fault = OpenFault::other;
  listen_to_sqlite();
  // The journal names every path that changed on the machine: root only.
  if (!check_journal_folder(dir, error)) return nullptr;
  const std::string path = join(dir, kJournalFile);
  // Made 0600 before SQLite opens it; its -wal and -shm files take its mode.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 || fchmod(fd, 0600) != 0) {
    error = path + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    if (errno == ENOSPC) fault = OpenFault::full;
    return nullptr;
  }
  close(fd);
  const std::uint64_t wal_bytes = file_size(path + "-wal");
  for (int attempt = 0; attempt < 2; ++attempt) {
    Database db = open_file(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, error);
    if (!db) return nullptr;
    std::string why;
    std::vector<std::string> said;
    t_notes = &said;
    int code;
    const bool ready = prepare(db.get(), why, code);
    t_notes = nullptr;
    for (std::string &s : said) notes.push_back("journal: " + s);
    if (ready && wal_bytes > 0)
      // Left by a service that did not stop cleanly: its finished writes are
      // kept, and whatever it was writing when it stopped is not.
      notes.push_back("journal: " + path + "-wal (" + std::to_string(wal_bytes) +
                      " bytes) was left by a run that did not stop cleanly; " +
                      (said.empty() ? "nothing in it was missing from the database"
                                    : "its finished writes are kept") +
                      ", and a write left unfinished in it is dropped");
    if (ready) {
      fault = OpenFault::none;
      return db;
    }
    error = path + ": " + why;
    // A full disk or an I/O fault is not damage: leave the history alone.
    if (code == SQLITE_FULL) fault = OpenFault::full;
    if (code == SQLITE_FULL || code == SQLITE_IOERR || code == SQLITE_CANTOPEN ||
        code == SQLITE_BUSY || code == SQLITE_READONLY || attempt > 0)
      return nullptr;
    db.reset();
    notes.push_back("journal: " + path + " is " + why + "; moved aside as " + move_aside(dir) +
                    " and a new history begun");
  }
  return nullptr;
}

Database open_journal_for_reading(const std::string &dir, std::string &error) {
  listen_to_sqlite();
  Database db = open_file(join(dir, kJournalFile), SQLITE_OPEN_READONLY, error);
  JournalState state;
  if (db && !read_journal_state(db.get(), state)) {
    error = join(dir, kJournalFile) + ": not a journal";
    return nullptr;
  }
  if (db) execute(db.get(), kReaderCache);
  return db;
}

bool read_journal_state(sqlite3 *db, JournalState &state) {
  Statement row(db, "SELECT uuid, latest, complete_since FROM state WHERE one = 1");
  if (row.step() != SQLITE_ROW || row.blob(0).size() != state.uuid.size()) return false;
  std::memcpy(state.uuid.data(), row.blob(0).data(), state.uuid.size());
  state.latest_id = static_cast<std::uint64_t>(row.integer(1));
  state.complete_since = static_cast<std::uint64_t>(row.integer(2));
  return true;
}

}  // namespace service
