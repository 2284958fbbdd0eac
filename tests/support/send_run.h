// The headless `send` command run in-process, with what it printed on each stream. The
// test program links the commands (mad_commands).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/commands.h"

namespace morvane::test {

struct CommandRun {
    int status = -1;
    std::string out;
    std::string err;
};

inline CommandRun RunSend(std::vector<std::string> storage) {
    std::vector<char*> argv;
    for (std::string& a : storage)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    CommandRun run;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    run.status = RunSendCommand(static_cast<int>(storage.size()), argv.data());
    run.err = testing::internal::GetCapturedStderr();
    run.out = testing::internal::GetCapturedStdout();
    return run;
}

}  // namespace morvane::test
