// What both programs do with their arguments before anything else: the headless commands
// (`send`, `listen`), `--version` and `--help`.
#pragma once

#include <optional>

namespace morvane {

// Runs the command that argv[1] names and returns its exit status; nullopt when argv[1]
// names none (no arguments, or arguments for the window). `usage` is the text of --help.
std::optional<int> RunCommandLine(int argc, char** argv, const char* usage);

}  // namespace morvane
