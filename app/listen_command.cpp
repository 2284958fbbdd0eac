#include <cstdio>

#include "app/commands.h"

namespace morvane {

int RunListenCommand(int, char**) {
    std::fputs("listen: not built yet\n", stderr);
    return 2;
}

}  // namespace morvane
