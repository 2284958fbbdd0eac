// Entry point: the window, or one of the headless commands.
#include <signal.h>

#include <cstdio>
#include <cstring>

#include "app/commands.h"
#include "app/morvaneapidemo.h"
#include "app/output_queue.h"
#include "core/version.h"

namespace {

void PrintUsage() {
    std::fputs(
        "Usage:\n"
        "  MorvaneAPIDemo                 open the window\n"
        "  MorvaneAPIDemo send ...        send API requests without a window (send --help)\n"
        "  MorvaneAPIDemo listen ...      run the report server without a window (listen --help)\n"
        "  MorvaneAPIDemo --version       print the version\n"
        "  MorvaneAPIDemo --help          print this text\n"
        "\n"
        "request.txt (the request templates) is read from the working directory;\n"
        "log.txt (the event log) is written there.\n",
        stdout);
}

}  // namespace

int main(int argc, char** argv) {
    // Sockets opened later must never take the number of a closed standard stream.
    morvane::EnsureStandardDescriptors();
    // A reader of our output that has gone away is an error on that write, not the end.
    ::signal(SIGPIPE, SIG_IGN);
    if (argc >= 2) {
        const char* command = argv[1];
        if (std::strcmp(command, "send") == 0)
            return morvane::RunSendCommand(argc - 2, argv + 2);
        if (std::strcmp(command, "listen") == 0) {
            return morvane::RunListenCommand(argc - 2, argv + 2);
        }
        if (std::strcmp(command, "--version") == 0) {
            std::printf("MorvaneAPIDemo %s\n", morvane::kShortVersion);
            return 0;
        }
        if (std::strcmp(command, "--help") == 0 || std::strcmp(command, "-h") == 0) {
            PrintUsage();
            return 0;
        }
    }
    return morvane::CMorvaneAPIDemoApp::Run(argc, argv);
}
