#include "app/command_line.h"

#include <signal.h>

#include <cstdio>
#include <cstring>

#include "app/commands.h"
#include "app/output_queue.h"
#include "core/version.h"

namespace morvane {

std::optional<int> RunCommandLine(int argc, char** argv, const char* usage) {
    // Sockets opened later must never take the number of a closed standard stream.
    EnsureStandardDescriptors();
    // A reader of our output that has gone away is an error on that write, not the end.
    ::signal(SIGPIPE, SIG_IGN);
    if (argc < 2)
        return std::nullopt;
    const char* command = argv[1];
    if (std::strcmp(command, "send") == 0)
        return RunSendCommand(argc - 2, argv + 2);
    if (std::strcmp(command, "listen") == 0)
        return RunListenCommand(argc - 2, argv + 2);
    if (std::strcmp(command, "--version") == 0) {
        std::printf("MorvaneAPIDemo %s\n", kShortVersion);
        return 0;
    }
    if (std::strcmp(command, "--help") == 0 || std::strcmp(command, "-h") == 0) {
        std::fputs(usage, stdout);
        return 0;
    }
    return std::nullopt;
}

}  // namespace morvane
