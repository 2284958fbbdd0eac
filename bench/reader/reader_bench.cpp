// Report reader benchmark: feeds reports to the reader one byte at a time, as a sender that
// trickles them would, at two sizes each, and prints the cost per byte. Reading is
// incremental when the cost per byte stays the same as the report doubles.
//
//   reader_bench
#include <chrono>
#include <cstdio>
#include <string>

#include "server/report_reader.h"

namespace {

using Clock = std::chrono::steady_clock;

// Nanoseconds per byte to read `report` fed one byte at a time (best of three runs).
double NanosecondsPerByte(const std::string& report) {
    double best = 1e300;
    for (int run = 0; run < 3; ++run) {
        morvane::ReportReader reader;
        const auto now = morvane::ReportReader::Clock::now();
        const auto start = Clock::now();
        std::size_t events = 0;
        for (const char c : report)
            events += reader.Feed(std::string_view(&c, 1), now).size();
        events += reader.Closed().size();
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        if (events == 0)
            std::fputs("reader_bench: the reader made nothing of a report\n", stderr);
        best = std::min(best, ns / static_cast<double>(report.size()));
    }
    return best;
}

std::string Headers(std::size_t bytes) {
    std::string head = "POST /report HTTP/1.1\r\nHost: pbx\r\n";
    for (int i = 0; head.size() + 40 < bytes; ++i)
        head += "X-Line-" + std::to_string(i) + ": " + std::string(20, 'h') + "\r\n";
    return head + "Content-Length: 2\r\n\r\n{}";
}

std::string Chunked(std::size_t bytes) {
    std::string report = "POST /report HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n{\r\n";
    while (report.size() + 20 < bytes)
        report += "10\r\n\"aaaaaaaaaaaaaa\"\r\n";
    return report + "1\r\n}\r\n0\r\n\r\n";
}

std::string Raw(std::size_t bytes) {
    return "{\"pad\":\"" + std::string(bytes - 10, 'r') + "\"}";
}

}  // namespace

int main() {
    struct Kind {
        const char* name;
        std::string (*make)(std::size_t);
        std::size_t small;
    };
    const Kind kinds[] = {
        {"HTTP headers", Headers, 8 * 1024},
        {"chunked HTTP body", Chunked, 100 * 1024},
        {"report that is not HTTP", Raw, 100 * 1024},
    };
    std::printf("%-26s %12s %12s %8s\n", "fed one byte at a time", "ns/byte (n)", "ns/byte (2n)",
                "ratio");
    for (const Kind& kind : kinds) {
        const double small = NanosecondsPerByte(kind.make(kind.small));
        const double large = NanosecondsPerByte(kind.make(kind.small * 2));
        std::printf("%-26s %12.1f %12.1f %8.2f   (n = %zu bytes)\n", kind.name, small, large,
                    large / small, kind.small);
    }
    return 0;
}
