// Thin RAII over SQLite's C API: a connection and a prepared statement, each closed or
// finalized by its destructor. Errors come out as SqliteError (the code and SQLite's own
// message); the history's public classes turn them into their own results.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace morvane::history {

class SqliteError : public std::runtime_error {
  public:
    SqliteError(int code, const std::string& what) : std::runtime_error(what), m_code(code) {}
    // The primary result code (SQLITE_BUSY, SQLITE_NOTADB...).
    int Code() const { return m_code & 0xff; }

  private:
    int m_code;
};

struct ConnectionCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};

class Connection {
  public:
    Connection() = default;
    // `flags`: SQLITE_OPEN_READWRITE and friends; throws when the file cannot be opened.
    Connection(const std::string& path, int flags);

    sqlite3* Get() const { return m_db.get(); }
    explicit operator bool() const { return m_db != nullptr; }

    // Runs one or more statements that return nothing worth reading.
    void Exec(const char* sql);
    // The first column of the first row of `sql` as an integer (0 when no row).
    std::int64_t Integer(const char* sql);
    [[noreturn]] void Fail(int code, std::string_view context) const;

  private:
    std::unique_ptr<sqlite3, ConnectionCloser> m_db;
};

class Statement {
  public:
    Statement() = default;
    Statement(const Connection& db, std::string_view sql);

    explicit operator bool() const { return m_stmt != nullptr; }

    // Parameters count from 1, as in SQLite.
    void Bind(int index, std::int64_t value);
    void BindText(int index, std::string_view text);
    // Bytes as they are: a BLOB, so nothing is read as text on the way back.
    void BindBlob(int index, std::string_view bytes);
    void BindNull(int index);
    // The same without a copy: the bytes must stay where they are until the statement is
    // reset or bound again (a writer binding an item it holds while it steps).
    void BindTextView(int index, std::string_view text);
    void BindBlobView(int index, std::string_view bytes);

    // true: a row is ready; false: the statement is done.
    bool Step();
    // Ready for another run; the bound values stay.
    void Reset();

    std::int64_t Int(int column) const;
    std::string Text(int column) const;  // TEXT or BLOB, byte for byte; NULL as ""
    // The same without a copy: valid until the statement steps, is reset or finalized.
    std::string_view View(int column) const;
    bool IsNull(int column) const;

  private:
    const Connection* m_db = nullptr;
    std::unique_ptr<sqlite3_stmt, StatementFinalizer> m_stmt;
};

// Runs its body in one transaction: BEGIN IMMEDIATE now, ROLLBACK unless Commit was called.
class Transaction {
  public:
    explicit Transaction(Connection& db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void Commit();

  private:
    Connection& m_db;
    bool m_open = true;
};

}  // namespace morvane::history
