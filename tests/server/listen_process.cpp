// `listen` as a process of its own, for the tests that signal it, close its output or
// never read it: the same command the program runs for `MorvaneAPIDemo listen`.
#include "app/commands.h"
#include "app/output_queue.h"

int main(int argc, char** argv) {
    morvane::EnsureStandardDescriptors();
    return morvane::RunListenCommand(argc - 1, argv + 1);
}
