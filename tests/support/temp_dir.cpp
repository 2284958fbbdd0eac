/*
 * Makes a temporary directory for a test and removes it with its contents, and reads or writes a
 * whole file through descriptors that UniqueFd closes on every return path.
 */
#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "core/unique_fd.h"

namespace morvane::test {

TempDir::TempDir() {
    // mkdtemp replaces the trailing six X's in the buffer in place, so after success `pattern`
    // holds the path of the directory it created.
    std::string pattern = (std::filesystem::temp_directory_path() / "mad-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(m_path, ignored);
}

std::string ReadFile(const std::string& path) {
    std::string out;
    // A file that cannot be opened gives an empty string, the same as an empty file.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return out;
    char buf[65536];
    ssize_t n = 0;
    while ((n = ::read(fd.Get(), buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    return out;
}

bool WriteFile(const std::string& path, const std::string& content) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd)
        return false;
    std::string_view rest = content;
    while (!rest.empty()) {
        // write may take fewer bytes than asked, so the loop resends the remainder until all is
        // written or a call fails.
        const ssize_t n = ::write(fd.Get(), rest.data(), rest.size());
        if (n <= 0)
            return false;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace morvane::test
