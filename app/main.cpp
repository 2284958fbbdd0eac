// Entry point of the window program: the window, or one of the headless commands.
#include "app/command_line.h"
#include "app/morvaneapidemo.h"

namespace {

// The usage text is handed to RunCommandLine rather than printed here, so the headless commands
// and the window share one text.
constexpr const char* kUsage =
    "Usage:\n"
    "  MorvaneAPIDemo                 open the window\n"
    "  MorvaneAPIDemo send ...        send API requests without a window (send --help)\n"
    "  MorvaneAPIDemo listen ...      run the report server without a window (listen --help)\n"
    "  MorvaneAPIDemo --version       print the version\n"
    "  MorvaneAPIDemo --help          print this text\n"
    "\n"
    "request.txt (the request templates) is read from the working directory;\n"
    "log.txt (the event log) is written there.\n";

}  // namespace

int main(int argc, char** argv) {
    // A value means the command line was handled and is the exit status; an empty result falls
    // through to opening the window.
    if (const std::optional<int> status = morvane::RunCommandLine(argc, argv, kUsage))
        return *status;
    return morvane::CMorvaneAPIDemoApp::Run(argc, argv);
}
