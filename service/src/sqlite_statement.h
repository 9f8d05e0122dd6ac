// A prepared SQLite statement that finalizes itself, with the few bindings
// and column reads the journal needs. Blobs, not text: Linux names are bytes.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace service {

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3 *db, std::string_view sql);
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(Statement &&other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
  Statement &operator=(Statement &&other) noexcept;
  Statement(const Statement &) = delete;
  Statement &operator=(const Statement &) = delete;

  bool ok() const { return stmt_ != nullptr; }
  Statement &bind(int index, std::int64_t value);
  Statement &bind(int index, std::string_view blob);
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step();
  // Ready for the next use, bindings cleared.
  void reset();

  std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
  std::string_view blob(int column) const;
  bool is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

 private:
  sqlite3_stmt *stmt_ = nullptr;
};

// Runs one or more statements without results; the SQLite result code.
int execute(sqlite3 *db, const char *sql);

}  // namespace service
