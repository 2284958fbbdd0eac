// The values the program starts with, the same for the window and the headless commands.
#pragma once

#include <cstdint>

namespace morvane {

// The report server's port (the listen-port field, `listen --port`).
inline constexpr std::uint16_t kDefaultListenPort = 8260;
// The PBX's API port (the destination-port field, `send --port`).
inline constexpr std::uint16_t kDefaultApiPort = 8088;
// The API version in the request path (the version field, `send --api-version`).
inline constexpr const char* kDefaultApiVersion = "2.0.0";
// The destination the address field starts with (`send` has no default: --host is required).
inline constexpr const char* kDefaultApiHost = "192.168.1.100";

}  // namespace morvane
