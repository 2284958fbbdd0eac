// The reports' way beyond this machine: each logged report is published to a NATS
// JetStream stream, and its sender is answered 200 only once the stream has acknowledged
// it. One ReportStream owns one connection to the NATS servers it is given (reconnecting
// across them, in the background) and publishes asynchronously, many reports in flight;
// nothing that calls it waits on the network.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

inline constexpr const char* kDefaultStreamSubject = "pbx.reports";

// Where the reports go: empty `urls` means nowhere (no stream).
struct StreamSettings {
    // "nats://host:4222,nats://other:4222"; tls:// asks for TLS. A URL may carry
    // user:password@ before the host.
    std::string urls;
    std::string subject = kDefaultStreamSubject;
    std::string user;      // with `password`, when the URLs carry none
    std::string password;  // a secret: never shown, never written with the settings
    std::string token;     // a secret as well
    std::string credsFile;  // a .creds file (user JWT and NKey seed)
    std::string caFile;     // PEM certificates to trust for TLS (and TLS is then asked for)

    bool Enabled() const { return !urls.empty(); }
    friend bool operator==(const StreamSettings&, const StreamSettings&) = default;
};

// The comma-separated URLs of `urls`, trimmed, empty ones left out.
std::vector<std::string> SplitStreamUrls(std::string_view urls);

// Why a URL list cannot be used, or empty when it can: every URL is nats:// or tls://
// followed by a host (and a port, if any, from 1 to 65535).
std::string StreamUrlsProblem(std::string_view urls);

// Whether reports can be published on `subject`: not empty, no white space, no wildcard
// (* or >), no empty token (a leading, trailing or doubled dot).
bool IsPublishSubject(std::string_view subject);

// Why a report was not published: a text for the user (a QT_TRANSLATE_NOOP("Core", ...)
// source with %1.. filled from `args`), for the entry "not published: ...".
struct StreamFailure {
    const char* format = nullptr;
    std::vector<std::string> args;
};

class ReportStream {
  public:
    using Clock = std::chrono::steady_clock;
    // Called once per report, on a thread of the stream's: no failure (format null) once
    // the stream has acknowledged it, else why not.
    using Done = std::function<void(const StreamFailure& failure)>;
    // A line about the connection (connected, lost, back) for the records, in English
    // sources as StreamFailure; called on the library's threads.
    using Note = std::function<void(const StreamFailure& note)>;

    struct Options {
        StreamSettings settings;
        // A report not acknowledged within this time is given up (its sender hears 503).
        std::chrono::milliseconds ackLimit{5000};
        // How long one attempt waits for its acknowledgement before the report is
        // published again (with the same message id, which the stream keeps once).
        std::chrono::milliseconds attemptLimit{1500};
        // The pause before a failed attempt is made again.
        std::chrono::milliseconds retryPause{200};
        Note note;
        // For tests: an acknowledgement for which this returns true is taken as lost.
        std::function<bool(const std::string& msgId)> loseAck;
    };

    // Starts connecting in the background; never blocks on the network.
    explicit ReportStream(Options options);
    // Reports still waiting are given up (their Done is called), then the connection
    // closes.
    ~ReportStream();

    ReportStream(const ReportStream&) = delete;
    ReportStream& operator=(const ReportStream&) = delete;

    const StreamSettings& Settings() const;

    // Queues `data` for the stream under a message id of its own (Nats-Msg-Id:
    // "HOST-RUN-SEQUENCE", RUN random for each ReportStream, SEQUENCE counting from 1);
    // returns that id. `done` is called exactly once, within ackLimit (plus the time of one
    // publish call), never from inside Publish.
    std::string Publish(std::string data, Done done);

    // Waits until every report published so far has its outcome (at most ackLimit, plus
    // a moment).
    void Finish();

    // Reports published and not yet decided.
    std::size_t Pending() const;

  private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace morvane
