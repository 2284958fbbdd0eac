/*
 * Sends standard output and standard error into two files by saving the original descriptors with
 * dup and pointing descriptors 1 and 2 at the files; Restore puts them back once, and Out and Err
 * read the files afterwards. RunAndCapture collects a shell command's standard output.
 */
#include "tests/support/console_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "tests/support/temp_dir.h"

namespace morvane::test {

namespace {

void Redirect(int target, const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(fd, target);
    ::close(fd);
}

}  // namespace

ConsoleCapture::ConsoleCapture(std::string outPath, std::string errPath)
    : m_outPath(std::move(outPath)), m_errPath(std::move(errPath)) {
    // Flushing first makes text already buffered reach the console, not the files.
    std::fflush(stdout);
    std::fflush(stderr);
    m_savedOut = ::dup(STDOUT_FILENO);
    m_savedErr = ::dup(STDERR_FILENO);
    Redirect(STDOUT_FILENO, m_outPath);
    Redirect(STDERR_FILENO, m_errPath);
}

ConsoleCapture::~ConsoleCapture() {
    Restore();
}

void ConsoleCapture::Restore() {
    // Saved descriptors are -1 after the first Restore, so the destructor's call then does
    // nothing.
    if (m_savedOut < 0)
        return;
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(m_savedOut, STDOUT_FILENO);
    ::dup2(m_savedErr, STDERR_FILENO);
    ::close(m_savedOut);
    ::close(m_savedErr);
    m_savedOut = m_savedErr = -1;
}

std::string ConsoleCapture::Out() const {
    return ReadFile(m_outPath);
}

std::string ConsoleCapture::Err() const {
    return ReadFile(m_errPath);
}

std::string RunAndCapture(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t got = 0;
        // Reads until fread returns 0; a failed popen yields an empty string.
        while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, got);
        ::pclose(pipe);
    }
    return out;
}

}  // namespace morvane::test
