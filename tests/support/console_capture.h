// Standard output and standard error sent to two files, for a test that checks what a
// command or the window prints.
#pragma once

#include <string>

namespace morvane::test {

class ConsoleCapture {
  public:
    // Everything printed from now on goes to `outPath` and `errPath` (created afresh).
    ConsoleCapture(std::string outPath, std::string errPath);
    ~ConsoleCapture();  // Restore()
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    // Puts the streams back; what was printed stays in the files.
    void Restore();

    std::string Out() const;
    std::string Err() const;

  private:
    std::string m_outPath;
    std::string m_errPath;
    int m_savedOut = -1;
    int m_savedErr = -1;
};

// Runs `command` through the shell and returns what it printed on standard output.
std::string RunAndCapture(const std::string& command);

}  // namespace morvane::test
