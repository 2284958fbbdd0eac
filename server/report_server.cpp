#include "server/report_server.h"

namespace morvane {

bool IsValidListenPort(long long value) {
    const auto u = static_cast<unsigned long>(static_cast<std::uint32_t>(value));
    return u >= 1025 && u <= 65535;
}

ReportServer::ReportServer(Reporter, std::string) {}
ReportServer::~ReportServer() = default;
void ReportServer::Start(std::uint16_t) {}
void ReportServer::Stop() {}
void ReportServer::Shutdown() {}

}  // namespace morvane
