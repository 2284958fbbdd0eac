#include <cstdio>

#include "app/commands.h"

namespace morvane {

int RunSendCommand(int, char**) {
    std::fputs("send: not built yet\n", stderr);
    return 2;
}

}  // namespace morvane
