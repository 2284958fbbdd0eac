/*
 * Wraps SQLite's C calls so that each failure shown here becomes a SqliteError carrying the result
 * code and SQLite's message. A Connection owns the database handle. A Statement keeps a pointer to
 * the Connection it was prepared on, so that Connection must outlive it, and it sends its errors
 * through Connection::Fail to read that handle's last message. A Transaction takes the write lock
 * when built and rolls back in its destructor unless Commit ran.
 */
#include "history/sqlite.h"

namespace morvane::history {

Connection::Connection(const std::string& path, int flags) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    // The handle is owned at once because sqlite3_open_v2 can hand one back even on failure. Its
    // message is copied before reset closes it.
    m_db.reset(db);
    if (rc != SQLITE_OK) {
        const std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        m_db.reset();
        throw SqliteError(rc, message);
    }
    // With extended codes a busy file may report a code such as SQLITE_BUSY_SNAPSHOT.
    // SqliteError::Code masks the low byte, so comparisons with SQLITE_BUSY still match.
    sqlite3_extended_result_codes(db, 1);
}

void Connection::Fail(int code, std::string_view context) const {
    std::string message(context);
    if (!message.empty())
        message += ": ";
    // Without a handle only the code's generic text exists. For example, Fail(rc, "bind") reads
    // "bind: " followed by the message, and an empty context drops the colon.
    message += m_db ? sqlite3_errmsg(m_db.get()) : sqlite3_errstr(code);
    throw SqliteError(code, message);
}

void Connection::Exec(const char* sql) {
    char* error = nullptr;
    const int rc = sqlite3_exec(m_db.get(), sql, nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        const std::string message = error != nullptr ? error : sqlite3_errstr(rc);
        // The message was allocated by SQLite, so it is released with sqlite3_free only after
        // being copied into the exception.
        sqlite3_free(error);
        throw SqliteError(rc, message);
    }
}

std::int64_t Connection::Integer(const char* sql) {
    Statement stmt(*this, sql);
    // A query with no row gives 0, the same as a stored 0.
    return stmt.Step() ? stmt.Int(0) : 0;
}

Statement::Statement(const Connection& db, std::string_view sql) : m_db(&db) {
    sqlite3_stmt* stmt = nullptr;
    // Passing the size lets `sql` be a view that is not null-terminated. The persistent hint suits
    // statements that are kept and reused.
    const int rc = sqlite3_prepare_v3(db.Get(), sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    // Stored before the check so that the statement, if any, is finalized when Fail throws out of
    // the constructor.
    m_stmt.reset(stmt);
    if (rc != SQLITE_OK)
        db.Fail(rc, "prepare");
}

void Statement::Bind(int index, std::int64_t value) {
    const int rc = sqlite3_bind_int64(m_stmt.get(), index, value);
    if (rc != SQLITE_OK)
        m_db->Fail(rc, "bind");
}

void Statement::BindText(int index, std::string_view text) {
    // A zero-length text is still a text (not NULL): SQLite wants a non-null pointer for it.
    const int rc = sqlite3_bind_text64(m_stmt.get(), index, text.empty() ? "" : text.data(),
                                       text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK)
        m_db->Fail(rc, "bind");
}

void Statement::BindBlob(int index, std::string_view bytes) {
    const int rc = sqlite3_bind_blob64(m_stmt.get(), index, bytes.empty() ? "" : bytes.data(),
                                       bytes.size(), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK)
        m_db->Fail(rc, "bind");
}

void Statement::BindTextView(int index, std::string_view text) {
    // SQLITE_STATIC binds without copying, which is why the header requires the bytes to outlive
    // the binding.
    const int rc = sqlite3_bind_text64(m_stmt.get(), index, text.empty() ? "" : text.data(),
                                       text.size(), SQLITE_STATIC, SQLITE_UTF8);
    if (rc != SQLITE_OK)
        m_db->Fail(rc, "bind");
}

void Statement::BindBlobView(int index, std::string_view bytes) {
    const int rc = sqlite3_bind_blob64(m_stmt.get(), index, bytes.empty() ? "" : bytes.data(),
                                       bytes.size(), SQLITE_STATIC);
    if (rc != SQLITE_OK)
        m_db->Fail(rc, "bind");
}

void Statement::BindNull(int index) {
    const int rc = sqlite3_bind_null(m_stmt.get(), index);
    if (rc != SQLITE_OK)
        m_db->Fail(rc, "bind");
}

bool Statement::Step() {
    const int rc = sqlite3_step(m_stmt.get());
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    // Resetting before throwing leaves the statement ready to be stepped again by a caller that
    // catches the error.
    sqlite3_reset(m_stmt.get());
    m_db->Fail(rc, "");
}

void Statement::Reset() {
    sqlite3_reset(m_stmt.get());
}

std::int64_t Statement::Int(int column) const {
    return sqlite3_column_int64(m_stmt.get(), column);
}

std::string Statement::Text(int column) const {
    return std::string(View(column));
}

std::string_view Statement::View(int column) const {
    // Asking for a blob first keeps the bytes as stored (no text conversion).
    const void* data = sqlite3_column_blob(m_stmt.get(), column);
    const int size = sqlite3_column_bytes(m_stmt.get(), column);
    // Both NULL and an empty value come back as an empty view.
    if (data == nullptr || size <= 0)
        return {};
    return {static_cast<const char*>(data), static_cast<std::size_t>(size)};
}

bool Statement::IsNull(int column) const {
    return sqlite3_column_type(m_stmt.get(), column) == SQLITE_NULL;
}

Transaction::Transaction(Connection& db) : m_db(db) {
    // IMMEDIATE takes the write lock at BEGIN, so a busy file fails here, after the busy timeout,
    // rather than at the first write inside the body.
    m_db.Exec("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
    // Errors from the rollback are ignored because a destructor cannot throw.
    if (m_open)
        sqlite3_exec(m_db.Get(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::Commit() {
    m_db.Exec("COMMIT");
    // The flag is cleared only after COMMIT succeeds. If COMMIT throws, the destructor still rolls
    // back.
    m_open = false;
}

}  // namespace morvane::history
