#pragma once
// A thin RAII layer over the SQLite C API: one connection, prepared
// statements with bound parameters, and a transaction guard.
//
// SQL text is always a constant of the caller; values travel only as bound
// parameters. Failures carry SQLite's own error text (sqlite3_errmsg), which
// the ledger operations prefix with their own sentence.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/expected.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace gate::sqlite {

class Connection;

// One prepared statement. Parameters are numbered from 1, columns from 0.
// A statement taken from the connection's cache is reset and its bindings
// cleared when the handle goes away, so it can be reused by the next caller.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Status bind(int index, std::int64_t value);
  Status bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Status bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  Status bind(int index, double value);
  Status bind(int index, std::string_view value);
  Status bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Status bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Status bind(int index, std::nullopt_t);
  Status bind(int index, const std::optional<std::string>& value);
  Status bind(int index, const std::optional<double>& value);

  // Binds the values to parameters 1..n in order; stops at the first failure.
  template <class... Values>
  Status bind_all(const Values&... values) {
    int index = 0;
    Status status;
    ((status = status ? bind(++index, values) : status), ...);
    return status;
  }

  // Advances: true when a row is available, false when the statement is done.
  Expected<bool> step();
  // Runs the statement to its end, ignoring rows.
  Status run();
  // Resets the statement for another run (bindings are kept).
  void reset();

  // Column access on the current row. The checked readers fail with a text
  // naming the column when the stored value has another type (a NULL in a
  // text column, a text in a number column) or an integer is out of range.
  bool is_null(int column) const;
  Expected<std::string> text(int column) const;
  Expected<std::optional<std::string>> optional_text(int column) const;
  Expected<double> real(int column) const;
  Expected<std::optional<double>> optional_real(int column) const;
  Expected<std::int64_t> int64(int column) const;
  Expected<std::optional<std::int64_t>> optional_int64(int column) const;
  Expected<std::int32_t> int32(int column) const;

  // Rows changed by the last completed INSERT, UPDATE or DELETE of the
  // connection.
  std::int64_t changes() const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, bool cached) : stmt_(stmt), cached_(cached) {}
  void release();
  std::string error_text() const;
  std::string column_error(int column, const char* wanted) const;

  sqlite3_stmt* stmt_ = nullptr;
  bool cached_ = false;
};

class Connection {
 public:
  // Opens (creating when missing) a database file for reading and writing.
  // The connection is used by one thread at a time (the caller's lock).
  static Expected<Connection> open(const std::filesystem::path& path);

  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  bool is_open() const { return db_ != nullptr; }

  Status set_busy_timeout(int milliseconds);
  // Runs one or more constant statements without parameters.
  Status exec(const char* sql);
  // A fresh statement, finalised when the handle goes away.
  Expected<Statement> prepare(std::string_view sql);
  // A statement kept prepared by the connection for its whole life, keyed by
  // the SQL text; only one handle to it may be in use at a time.
  Expected<Statement> cached(std::string_view sql);

  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  bool in_transaction() const;
  std::string error_text() const;

  sqlite3* handle() const { return db_; }

 private:
  void close();
  sqlite3* db_ = nullptr;
  std::unique_ptr<std::unordered_map<std::string, sqlite3_stmt*>> cache_;
};

// A transaction opened with "BEGIN DEFERRED". It is rolled back when the
// guard goes away without a successful commit; a failed commit is rolled
// back as well.
class Transaction {
 public:
  static Expected<Transaction> begin(Connection& connection);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Status commit();
  void rollback();

 private:
  explicit Transaction(Connection* connection) : connection_(connection) {}
  Connection* connection_ = nullptr;
};

}  // namespace gate::sqlite
