// `send` as a process of its own, for the tests that limit what it may write: the same
// command the program runs for `MorvaneAPIDemo send`.
#include "app/commands.h"
#include "app/output_queue.h"

int main(int argc, char** argv) {
    morvane::EnsureStandardDescriptors();
    return morvane::RunSendCommand(argc - 1, argv + 1);
}
