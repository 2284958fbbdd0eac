// The database's tables, and opening a database: creating it, upgrading it step by step to
// the schema this program writes, or refusing it.
#pragma once

#include <span>
#include <string>

#include "history/sqlite.h"

namespace morvane::history {

// One upgrade: from version `to` - 1 to `to`, in one transaction.
struct Migration {
    int to;
    const char* sql;
};
// Every upgrade from an empty database to kSchemaVersion, in order.
std::span<const Migration> Migrations();

enum class OpenMode {
    Write,  // create the file, set it up and upgrade it when needed
    Read,   // the file must exist with the current schema
};

// Opens `path` ready for use; throws HistoryError with one sentence for the user when the
// file is not a History, is of a newer version, or cannot be opened. A file it refuses is
// left as it was.
Connection OpenDatabase(const std::string& path, OpenMode mode, int busyTimeoutMs);

}  // namespace morvane::history
