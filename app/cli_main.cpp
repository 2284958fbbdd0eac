// Entry point of the headless program: `send` and `listen` for scripts, servers and
// services, without the window and without any Qt GUI library.
#include <cstdio>

#include "app/command_line.h"

namespace {

constexpr const char* kUsage =
    "Usage:\n"
    "  morvaneapidemo-cli send ...     send API requests to a PBX (send --help)\n"
    "  morvaneapidemo-cli listen ...   receive the event reports a PBX pushes (listen --help)\n"
    "  morvaneapidemo-cli --version    print the version\n"
    "  morvaneapidemo-cli --help       print this text\n"
    "\n"
    "request.txt (the request templates) is read from the working directory;\n"
    "log.txt (the event log) is written there.\n";

}  // namespace

int main(int argc, char** argv) {
    if (const std::optional<int> status = morvane::RunCommandLine(argc, argv, kUsage))
        return *status;
    std::fputs(kUsage, stderr);
    return 2;
}
