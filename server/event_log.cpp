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

}  // namespace

void AppendAsOneLine(std::string_view json, std::string& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    bool inString = false;
    bool escaped = false;
    for (const char c : json) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20) {
            if (inString) {
                // Not allowed raw in a JSON string: its escape reads as the same character.
                out += "\\u00";
                out += kHex[u >> 4];
                out += kHex[u & 0xf];
            } else {
                out += ' ';  // white space to JSON, whatever it was
            }
            escaped = false;
            continue;
        }
        out += c;
        if (!inString) {
            inString = c == '"';
        } else if (escaped) {
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
        } else if (c == '"') {
            inString = false;
        }
    }
}

EventLog::EventLog(std::string path) : m_path(std::move(path)) {}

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
    m_file.Reset(::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!m_file) {
        Fail(why, errno);
        return false;
    }
    return true;
}

bool EventLog::Append(const std::vector<std::string_view>& texts, std::string* why) {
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
    struct stat before {};
    const bool sized = ::fstat(m_file.Get(), &before) == 0;
    if (WriteAll(m_file.Get(), lines)) {
        // Deleted by someone else between the check and the write: the lines went to a
        // file nobody can read. Write them again to the file at the path.
        struct stat after {};
        if (::fstat(m_file.Get(), &after) == 0 && after.st_nlink == 0) {
            m_file.Reset();
            if (!OpenLocked(why))
                return false;
            if (!WriteAll(m_file.Get(), lines)) {
                Fail(why, errno);
                m_file.Reset();
                return false;
            }
        }
        return true;
    }
    const int error = errno;
    // Lines cut short (a full disk) are taken back, so that the retried reports are not
    // preceded by half of themselves.
    if (sized)
        (void)::ftruncate(m_file.Get(), before.st_size);
    m_file.Reset();
    Fail(why, error);
    return false;
}

bool EventLog::Append(std::string_view text, std::string* why) {
    return Append(std::vector<std::string_view>{text}, why);
}

void EventLog::Delete() {
    std::lock_guard lock(m_lock);
    m_file.Reset();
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
