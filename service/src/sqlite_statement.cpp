/*
 * Wraps a prepared SQLite statement: bind parameters from index 1, step, read columns from 0 while
 * step() gives SQLITE_ROW, then reset before binding again. A failed prepare leaves the handle
 * null, which step() answers with SQLITE_MISUSE.
 */
#include "sqlite_statement.h"

namespace service {

Statement::Statement(sqlite3 *db, std::string_view sql) {
  if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &stmt_, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
}

Statement &Statement::operator=(Statement &&other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = other.stmt_;
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement &Statement::bind(int index, std::int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Statement &Statement::bind(int index, std::string_view blob) {
  // An empty blob must still be a blob, not NULL.
  sqlite3_bind_blob64(stmt_, index, blob.empty() ? "" : blob.data(), blob.size(), SQLITE_TRANSIENT);
  return *this;
}

int Statement::step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_MISUSE; }

void Statement::reset() {
  if (!stmt_) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

// The view points into memory that SQLite owns, so copy it before the next step() or reset(). NULL
// and an empty blob both come back empty; is_null() tells them apart.
std::string_view Statement::blob(int column) const {
  const void *data = sqlite3_column_blob(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  return data ? std::string_view(static_cast<const char *>(data), static_cast<std::size_t>(size))
              : std::string_view();
}

int execute(sqlite3 *db, const char *sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

}  // namespace service
