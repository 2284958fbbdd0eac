// A temporary directory for one test, and writing a file and reading it back whole.
#pragma once

#include <filesystem>
#include <string>

namespace morvane::test {

// A directory under the system's temporary directory, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return m_path; }
    // The path of `name` inside the directory.
    std::string File(const std::string& name) const { return (m_path / name).string(); }

  private:
    std::filesystem::path m_path;
};

// The whole file; empty when it does not exist.
std::string ReadFile(const std::string& path);

// Creates or replaces the file with exactly `content`; false when it cannot.
bool WriteFile(const std::string& path, const std::string& content);

}  // namespace morvane::test
