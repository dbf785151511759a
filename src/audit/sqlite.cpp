/*
 * Wraps SQLite's C handles in move-only owners that report failures as text in Status or Expected.
 * A Connection owns the database and a map of compiled statements; a Statement from cached()
 * borrows from that map, while one from prepare() owns its handle. A Statement is bound, then
 * stepped or run, and its columns are read while step() has returned true. A Transaction rolls
 * back on destruction unless it was committed. Connections are opened without SQLite's own mutex,
 * so callers must serialize their use, and statements and transactions must end before their
 * connection does.
 */
#include "audit/sqlite.hpp"

#include <sqlite3.h>

#include <limits>
#include <utility>

namespace gate::sqlite {

namespace {

// The message is copied at once because SQLite owns the buffer and a later call on the same
// connection may overwrite it.
std::string db_error(sqlite3* db) {
  if (db == nullptr) return "out of memory";
  const char* msg = sqlite3_errmsg(db);
  return msg != nullptr ? std::string(msg) : std::string("unknown error");
}

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

// ---- Statement -------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), cached_(other.cached_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    cached_ = other.cached_;
  }
  return *this;
}

Statement::~Statement() { release(); }

// A borrowed statement stays compiled for the next cached() call. Reset ends its read, which could
// otherwise hold a transaction open, and the bindings are cleared separately because sqlite3_reset
// keeps them. An owned statement is finalized.
void Statement::release() {
  if (stmt_ == nullptr) return;
  if (cached_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

std::string Statement::error_text() const { return db_error(sqlite3_db_handle(stmt_)); }

// Example: a NULL gate_id read as text in column 2 gives "Invalid column type Null at index: 2,
// name: gate_id (expected Text)".
std::string Statement::column_error(int column, const char* wanted) const {
  const char* name = sqlite3_column_name(stmt_, column);
  std::string text = "Invalid column type ";
  text += type_name(sqlite3_column_type(stmt_, column));
  text += " at index: " + std::to_string(column) + ", name: " + (name != nullptr ? name : "?");
  text += " (expected ";
  text += wanted;
  text += ")";
  return text;
}

// SQLite refuses an index outside the statement's parameters, and also a bind on a statement that
// has been stepped but not reset.
static Status bind_result(int rc, sqlite3_stmt* stmt) {
  if (rc == SQLITE_OK) return {};
  return fail(db_error(sqlite3_db_handle(stmt)));
}

Status Statement::bind(int index, std::int64_t value) {
  return bind_result(sqlite3_bind_int64(stmt_, index, value), stmt_);
}

Status Statement::bind(int index, double value) {
  return bind_result(sqlite3_bind_double(stmt_, index, value), stmt_);
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may die before step(). The explicit
// size means no terminator is needed. A view whose data pointer is null binds NULL; one over ""
// binds an empty text.
Status Statement::bind(int index, std::string_view value) {
  return bind_result(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8),
                     stmt_);
}

Status Statement::bind(int index, std::nullopt_t) { return bind_result(sqlite3_bind_null(stmt_, index), stmt_); }

Status Statement::bind(int index, const std::optional<std::string>& value) {
  return value ? bind(index, std::string_view(*value)) : bind(index, std::nullopt);
}

Status Statement::bind(int index, const std::optional<double>& value) {
  return value ? bind(index, *value) : bind(index, std::nullopt);
}

// True means a row is ready to read, false that the statement is done. On failure the text is
// taken before the reset, and the reset makes the statement usable again.
Expected<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  std::string text = error_text();
  sqlite3_reset(stmt_);
  return fail(std::move(text));
}

// Steps to the end and drops any rows, so a statement that returns rows also completes its work.
Status Statement::run() {
  while (true) {
    auto row = step();
    if (!row) return fail(row.error());
    if (!*row) return {};
  }
}

// Needed before binding new values to a statement that has been stepped; the old bindings stay
// until overwritten. The return code merely repeats the error of the last step, which step() has
// already reported.
void Statement::reset() { sqlite3_reset(stmt_); }

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

// The type is checked before sqlite3_column_text, which would silently convert a number to text.
// The size is asked after it, so that it counts the UTF-8 bytes, and the copy keeps embedded zero
// bytes.
Expected<std::string> Statement::text(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return fail(column_error(column, "Text"));
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  return std::string(data != nullptr ? data : "", static_cast<std::size_t>(size));
}

// NULL alone counts as absent; a value of another type is still an error, not an empty optional.
Expected<std::optional<std::string>> Statement::optional_text(int column) const {
  if (is_null(column)) return std::optional<std::string>{};
  auto value = text(column);
  if (!value) return fail(value.error());
  return std::optional<std::string>(std::move(*value));
}

// Integers are accepted too, since SQLite may hold a whole number as one: a stored 5 reads as 5.0.
Expected<double> Statement::real(int column) const {
  const int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return fail(column_error(column, "Real"));
  return sqlite3_column_double(stmt_, column);
}

Expected<std::optional<double>> Statement::optional_real(int column) const {
  if (is_null(column)) return std::optional<double>{};
  auto value = real(column);
  if (!value) return fail(value.error());
  return std::optional<double>(*value);
}

// Strict the other way round: a stored 1.0 is refused, not truncated.
Expected<std::int64_t> Statement::int64(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return fail(column_error(column, "Integer"));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

Expected<std::optional<std::int64_t>> Statement::optional_int64(int column) const {
  if (is_null(column)) return std::optional<std::int64_t>{};
  auto value = int64(column);
  if (!value) return fail(value.error());
  return std::optional<std::int64_t>(*value);
}

// The range is checked before the cast, so 2147483647 passes and 2147483648 becomes an error
// instead of a wrapped negative number.
Expected<std::int32_t> Statement::int32(int column) const {
  auto value = int64(column);
  if (!value) return fail(value.error());
  if (*value < std::numeric_limits<std::int32_t>::min() || *value > std::numeric_limits<std::int32_t>::max()) {
    const char* name = sqlite3_column_name(stmt_, column);
    return fail("Integer " + std::to_string(*value) + " out of range at index " + std::to_string(column) +
                ", name: " + (name != nullptr ? name : "?"));
  }
  return static_cast<std::int32_t>(*value);
}

// The count belongs to the connection's latest completed INSERT, UPDATE or DELETE, not to this
// statement, so read it before another write runs.
std::int64_t Statement::changes() const { return sqlite3_changes64(sqlite3_db_handle(stmt_)); }

// ---- Connection ------------------------------------------------------------

Expected<Connection> Connection::open(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  // A failed open can still leave a handle that must be closed. Its message is copied first, and
  // sqlite3_errstr serves when there is no handle at all; closing null does nothing.
  if (rc != SQLITE_OK) {
    std::string text = db != nullptr ? db_error(db) : std::string(sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return fail(std::move(text));
  }
  // Keeps result codes in their primary form: a broken unique key reports SQLITE_CONSTRAINT,
  // without the detail of which kind.
  sqlite3_extended_result_codes(db, 0);
  Connection connection;
  connection.db_ = db;
  connection.cache_ = std::make_unique<std::unordered_map<std::string, sqlite3_stmt*>>();
  return connection;
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() { close(); }

// Cached statements are finalized first, because sqlite3_close_v2 keeps the database alive while
// statements remain. A moved-from connection has neither map nor handle and passes through.
void Connection::close() {
  if (cache_) {
    for (auto& [sql, stmt] : *cache_) sqlite3_finalize(stmt);
    cache_->clear();
  }
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

// How long SQLite keeps retrying a locked database before it reports busy; zero or less turns the
// waiting off.
Status Connection::set_busy_timeout(int milliseconds) {
  if (sqlite3_busy_timeout(db_, milliseconds) != SQLITE_OK) return fail(error_text());
  return {};
}

// Runs several statements separated by semicolons if given, stopping at the first error. SQLite
// allocates the message, so it is copied and then freed with sqlite3_free, which accepts null.
Status Connection::exec(const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string text = message != nullptr ? std::string(message) : error_text();
  sqlite3_free(message);
  return fail(std::move(text));
}

Expected<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  // Blank or comment-only SQL compiles to a null statement with SQLITE_OK; it gets its own text
  // because SQLite has no error to report. Text after the first statement is not compiled.
  if (rc != SQLITE_OK || stmt == nullptr) {
    sqlite3_finalize(stmt);
    return fail(rc == SQLITE_OK ? std::string("empty statement") : error_text());
  }
  return Statement(stmt, false);
}

// The key is the exact SQL text, so a different space makes a second entry. Two live Statements
// for the same text share one handle: binding, stepping or releasing one disturbs the other, so
// let the first go before asking again.
Expected<Statement> Connection::cached(std::string_view sql) {
  auto found = cache_->find(std::string(sql));
  if (found != cache_->end()) return Statement(found->second, true);
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                    nullptr);
  if (rc != SQLITE_OK || stmt == nullptr) {
    sqlite3_finalize(stmt);
    return fail(rc == SQLITE_OK ? std::string("empty statement") : error_text());
  }
  // Entered after a successful compile, so SQL that failed is tried afresh next time. From here
  // the map owns the handle.
  cache_->emplace(std::string(sql), stmt);
  return Statement(stmt, true);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
// SQLite turns autocommit off between BEGIN and its COMMIT or ROLLBACK, so zero means a
// transaction is open.
bool Connection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }
std::string Connection::error_text() const { return db_error(db_); }

// ---- Transaction -----------------------------------------------------------

Expected<Transaction> Transaction::begin(Connection& connection) {
  // Deferred: locks are taken at the first read or write, so a busy error can surface from a later
  // statement. BEGIN inside an open transaction fails, so these guards do not nest.
  if (auto status = connection.exec("BEGIN DEFERRED"); !status) return fail(status.error());
  return Transaction(&connection);
}

Transaction::Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() { rollback(); }

Status Transaction::commit() {
  if (connection_ == nullptr) return fail("no transaction");
  // A failed COMMIT can leave the transaction open, so it is rolled back at once and the commit's
  // own error is returned. Success clears the pointer, which disarms the destructor and makes a
  // second commit fail with "no transaction".
  if (auto status = connection_->exec("COMMIT"); !status) {
    rollback();
    return status;
  }
  connection_ = nullptr;
  return {};
}

void Transaction::rollback() {
  if (connection_ == nullptr) return;
  // Some errors, such as a full disk, can make SQLite roll back by itself, and a further ROLLBACK
  // would then fail. The result is dropped because the destructor has no way to report it.
  if (connection_->in_transaction()) (void)connection_->exec("ROLLBACK");
  connection_ = nullptr;
}

}  // namespace gate::sqlite
