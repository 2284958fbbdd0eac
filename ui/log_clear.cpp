#include "ui/log_clear.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "server/event_log.h"

namespace morvane {

namespace {

// The same file: the same inode, not changed since (a new file that happened to get the
// freed inode number again was made later).
bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

std::string Folder(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string WhyStillThere(const std::string& path, const struct stat& file) {
    if (S_ISDIR(file.st_mode))
        return std::strerror(EISDIR);
    const std::string folder = Folder(path);
    // A folder that cannot be written (or a read-only file system) keeps its files.
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        return std::strerror(errno);
    // In a sticky folder only the owner of the file or of the folder may delete it.
    struct stat dir {};
    const uid_t me = ::geteuid();
    if (::stat(folder.c_str(), &dir) == 0 && (dir.st_mode & S_ISVTX) && me != 0 &&
        file.st_uid != me && dir.st_uid != me)
        return std::strerror(EPERM);
    return {};
}

}  // namespace

std::optional<std::string> DeleteEventLog(EventLog& log) {
    const std::string& path = log.Path();
    struct stat before {};
    const bool existed = ::lstat(path.c_str(), &before) == 0;
    log.Delete();
    struct stat after {};
    if (!existed || ::lstat(path.c_str(), &after) != 0 || !SameFile(before, after))
        return std::nullopt;
    return WhyStillThere(path, after);
}

}  // namespace morvane
