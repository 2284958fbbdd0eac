#include "server/event_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/unique_fd.h"
#include "server/report_reader.h"

namespace morvane {

std::mutex g_logLock;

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

}  // namespace

bool WriteLogLine(std::string_view text, const std::string& path, std::string* why) {
    std::string line = LogPrefix();
    line.reserve(line.size() + text.size() + text.size() / 16 + 2);
    for (const char c : text) {
        // The file is a text file with CR LF line ends: every LF becomes CR LF.
        if (c == '\n')
            line += '\r';
        line += c;
    }
    line += "\r\n";

    std::lock_guard lock(g_logLock);
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    bool written = false;
    if (file) {
        struct stat before {};
        const bool sized = ::fstat(file.Get(), &before) == 0;
        written = WriteAll(file.Get(), line);
        // A line cut short (a full disk) is taken back, so the retried report is not
        // preceded by half of itself.
        if (!written && sized) {
            const int error = errno;
            (void)::ftruncate(file.Get(), before.st_size);
            errno = error;
        }
    }
    // close() reports what a delayed write (NFS, a full disk) could not do.
    if (file && ::close(file.Release()) != 0)
        written = false;
    if (!written && why != nullptr)
        *why = std::strerror(errno);
    return written;
}

void DeleteEventLog(const std::string& path) {
    std::lock_guard lock(g_logLock);
    std::remove(path.c_str());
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
