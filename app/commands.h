// The headless commands: `MorvaneAPIDemo send ...` and `MorvaneAPIDemo listen ...`.
// Both take the arguments after the command word and return the process exit status.
#pragma once

namespace morvane {

int RunSendCommand(int argc, char** argv);
int RunListenCommand(int argc, char** argv);

}  // namespace morvane
