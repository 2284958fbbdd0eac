#include "api/exchange.h"

namespace morvane {

bool RunExchange(const ExchangeInput&, const Reporter& reporter, const WakeEvent*,
                 const ExchangeLimits&) {
    reporter.ShowMessage("Sending requests is not built yet.");
    return false;
}

}  // namespace morvane
