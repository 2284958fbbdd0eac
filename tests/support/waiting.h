// Waiting with deadlines: every wait in the tests is bounded by kWait (or a shorter
// limit), so a fault shows as a failed expectation instead of a hung test.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace morvane::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr auto kWait = 10s;  // upper bound for anything the tests wait for

// Polls `pred` until it holds or the deadline passes.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = kWait) {
    const auto deadline = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

}  // namespace morvane::test
