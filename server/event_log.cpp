#include "server/event_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "server/report_reader.h"

namespace morvane {

namespace {

// "MyLogInfo: H:M:S:ms " for the local time of day now.
std::string LogPrefix() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::tm local{};
    ::localtime_r(&now.tv_sec, &local);
    char prefix[64];
    const int n =
        std::snprintf(prefix, sizeof prefix, "MyLogInfo: %d:%d:%d:%d ", local.tm_hour, local.tm_min,
                      local.tm_sec, static_cast<int>(now.tv_nsec / 1000000));
    return std::string(prefix, n > 0 ? static_cast<std::size_t>(n) : 0);
}

bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void Fail(std::string* why, int error) {
    if (why != nullptr)
        *why = std::strerror(error);
}

bool DataSync(int fd) {
    int result;
    do {
        result = ::fdatasync(fd);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

// What a file that does not end with a line end needs so that it does: nothing for an
// empty file or one that ends in LF, LF after a lone CR, CR LF otherwise.
std::string_view MissingLineEnd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size == 0)
        return {};
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) != 1)
        return {};
    if (last == '\n')
        return {};
    return last == '\r' ? std::string_view("\n") : std::string_view("\r\n");
}

}  // namespace

void AppendAsOneLine(std::string_view json, std::string& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    bool inString = false;
    bool escaped = false;
    // Bytes are copied in runs; only a control character breaks a run, and only quotes and
    // backslashes move the state that says what it becomes.
    std::size_t run = 0;  // where the bytes not yet copied begin
    for (std::size_t at = 0; at < json.size(); ++at) {
        const auto u = static_cast<unsigned char>(json[at]);
        if (u >= 0x20) {
            if (u == '"') {
                if (!inString)
                    inString = true;
                else if (escaped)
                    escaped = false;
                else
                    inString = false;
            } else if (u == '\\' && inString) {
                escaped = !escaped;
            } else {
                escaped = false;
            }
            continue;
        }
        out.append(json.data() + run, at - run);
        run = at + 1;
        if (inString) {
            // Not allowed raw in a JSON string: its escape reads as the same character.
            out += "\\u00";
            out += kHex[u >> 4];
            out += kHex[u & 0xf];
        } else {
            out += ' ';  // white space to JSON, whatever it was
        }
        escaped = false;
    }
    out.append(json.data() + run, json.size() - run);
}

EventLog::EventLog(std::string path, Sync sync)
    : m_path(std::move(path)), m_sync(sync ? std::move(sync) : Sync(DataSync)) {}

bool EventLog::OpenLocked(std::string* why) {
    if (m_file) {
        // Still the file at the path? Clear Records (or anyone) may have deleted it, or a
        // log rotation renamed it: then the next line goes to a new file there.
        struct stat open {};
        struct stat named {};
        if (::fstat(m_file.Get(), &open) == 0 && ::stat(m_path.c_str(), &named) == 0 &&
            open.st_dev == named.st_dev && open.st_ino == named.st_ino) {
            return true;
        }
        m_file.Reset();
    }
    // Read access too, to look at the last byte a crash may have left; a file we may only
    // write is still written.
    m_file.Reset(::open(m_path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!m_file && errno == EACCES)
        m_file.Reset(::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!m_file) {
        Fail(why, errno);
        return false;
    }
    const std::string_view lineEnd = MissingLineEnd(m_file.Get());
    if (!lineEnd.empty() && !WriteSyncedLocked(lineEnd, why)) {
        m_file.Reset();
        return false;
    }
    return true;
}

bool EventLog::WriteSyncedLocked(std::string_view lines, std::string* why,
                                 const std::function<void()>* meanwhile) {
    struct stat before {};
    const bool sized = ::fstat(m_file.Get(), &before) == 0;
    int error = 0;
    if (!WriteAll(m_file.Get(), lines)) {
        error = errno;
    } else {
        if (meanwhile != nullptr && *meanwhile) {
            // The device starts on the lines now; the sync below waits for that write and
            // commits the file's new size. Only a head start: a failure here is the sync's
            // to find.
            if (sized)
                (void)::sync_file_range(m_file.Get(), before.st_size,
                                        static_cast<off_t>(lines.size()), SYNC_FILE_RANGE_WRITE);
            (*meanwhile)();
        }
        errno = 0;
        if (!m_sync(m_file.Get()))
            error = errno != 0 ? errno : EIO;
    }
    if (error == 0)
        return true;
    // Lines cut short (a full disk) or not known to be on disk are taken back, so that a
    // report answered 503 and sent again is not in the log twice, nor preceded by half of
    // itself.
    if (sized && ::ftruncate(m_file.Get(), before.st_size) == 0)
        (void)m_sync(m_file.Get());
    Fail(why, error);
    return false;
}

bool EventLog::Append(const std::vector<std::string_view>& texts, std::string* why,
                      const std::function<void()>& meanwhile) {
    if (texts.empty())
        return true;
    const std::string prefix = LogPrefix();
    std::string lines;
    std::size_t size = 0;
    for (const std::string_view text : texts)
        size += prefix.size() + text.size() + text.size() / 16 + 2;
    lines.reserve(size);
    for (const std::string_view text : texts) {
        lines += prefix;
        AppendAsOneLine(text, lines);
        lines += "\r\n";
    }

    std::lock_guard lock(m_lock);
    if (!OpenLocked(why))
        return false;
    if (!WriteSyncedLocked(lines, why, &meanwhile)) {
        m_file.Reset();
        return false;
    }
    // Deleted by someone else between the check and the write: the lines went to a file
    // nobody can read. Write them again to the file at the path.
    struct stat after {};
    if (::fstat(m_file.Get(), &after) == 0 && after.st_nlink == 0) {
        m_file.Reset();
        if (!OpenLocked(why))
            return false;
        if (!WriteSyncedLocked(lines, why)) {  // `meanwhile` has had its call
            m_file.Reset();
            return false;
        }
    }
    return true;
}

bool EventLog::Append(std::string_view text, std::string* why) {
    return Append(std::vector<std::string_view>{text}, why);
}

void EventLog::Delete() {
    // Without the lock: an append holds it through its sync, which a slow disk makes long,
    // and Clear Records must not wait for that. An append finds the file gone when it opens
    // it, or after its write, and then writes its lines again to a new file (Append).
    std::remove(m_path.c_str());
}

std::string_view FirstJsonObject(std::string_view text) {
    const JsonObjectSpan span = FindFirstJsonObject(text);
    if (span.begin == JsonObjectSpan::npos)
        return {};
    if (span.end == JsonObjectSpan::npos)
        return text.substr(span.begin);
    return text.substr(span.begin, span.end - span.begin);
}

}  // namespace morvane
