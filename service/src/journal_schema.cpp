#include "journal_schema.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "event_ids.h"
#include "journal_migrations.h"
#include "sqlite_statement.h"

namespace service {
namespace {

// The tables every journal starts from; journal_migrations.cpp carries them
// on to the current version.
constexpr std::int64_t kBaseVersion = 1;

// Incremental vacuum must be chosen before the first table exists; it lets
// pruning give pages back to the file system.
constexpr const char *kCreate = R"sql(
PRAGMA auto_vacuum = INCREMENTAL;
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

// Sets the database up, or says why this file is not a usable journal.
bool prepare(sqlite3 *db, std::string &error) {
  // Every commit is on disk before the ids in it are handed to anyone, so
  // not even a power cut takes back an id a client holds.
  if (execute(db,
              "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;"
              "PRAGMA journal_size_limit = 4194304;") != SQLITE_OK ||
      execute(db, kCreate) != SQLITE_OK) {
    error = sqlite3_errmsg(db);
    execute(db, "ROLLBACK");
    return false;
  }
  JournalState state;
  if (read_journal_state(db, state)) {
    Statement version(db, "SELECT version FROM state");
    const std::int64_t found = version.step() == SQLITE_ROW ? version.integer(0) : 0;
    version.reset();
    if (found >= kBaseVersion && found <= current_journal_version()) {
      Statement check(db, "PRAGMA quick_check");
      if (check.step() == SQLITE_ROW && check.blob(0) == "ok") {
        check.reset();
        return migrate_journal(db, found, error);
      }
    }
    error = "not a journal this service can read, or damaged";
    return false;
  }
  JournalUuid uuid;
  if (!random_uuid(uuid)) {
    error = "no random numbers for the journal's uuid";
    return false;
  }
  // A new history: whole from its first id on.
  const auto first = static_cast<std::int64_t>(next_event_id(0));
  Statement insert(db, "INSERT INTO state VALUES (1, ?, ?, ?, ?)");
  insert.bind(1, kBaseVersion)
      .bind(2, std::string_view(reinterpret_cast<const char *>(uuid.data()), uuid.size()))
      .bind(3, first)
      .bind(4, first);
  if (insert.step() != SQLITE_DONE) {
    error = sqlite3_errmsg(db);
    return false;
  }
  return migrate_journal(db, kBaseVersion, error);
}

void move_aside(const std::string &dir) {
  const std::string broken =
      join(dir, kJournalFile) + ".broken-" + std::to_string(std::time(nullptr));
  for (const char *suffix : {"", "-wal", "-shm"})
    std::rename((join(dir, kJournalFile) + suffix).c_str(), (broken + suffix).c_str());
}

}  // namespace

Database open_journal_for_writing(const std::string &dir, std::string &error) {
  // The journal names every path that changed on the machine: root only.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    error = dir + ": " + std::strerror(errno);
    return nullptr;
  }
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = dir + ": not a folder";
    return nullptr;
  }
  const std::string path = join(dir, kJournalFile);
  // Made 0600 before SQLite opens it; its -wal and -shm files take its mode.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 || fchmod(fd, 0600) != 0) {
    error = path + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return nullptr;
  }
  close(fd);
  for (int attempt = 0; attempt < 2; ++attempt) {
    Database db = open_file(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, error);
    if (!db) return nullptr;
    std::string why;
    if (prepare(db.get(), why)) return db;
    error = path + ": " + why;
    // A full disk or an I/O fault is not damage: leave the history alone.
    const int code = sqlite3_errcode(db.get()) & 0xff;
    if (code == SQLITE_FULL || code == SQLITE_IOERR || code == SQLITE_CANTOPEN ||
        code == SQLITE_BUSY || attempt > 0)
      return nullptr;
    db.reset();
    move_aside(dir);
  }
  return nullptr;
}

Database open_journal_for_reading(const std::string &dir, std::string &error) {
  Database db = open_file(join(dir, kJournalFile), SQLITE_OPEN_READONLY, error);
  JournalState state;
  if (db && !read_journal_state(db.get(), state)) {
    error = join(dir, kJournalFile) + ": not a journal";
    return nullptr;
  }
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
