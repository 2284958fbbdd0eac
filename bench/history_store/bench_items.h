// The items the History benches record: those of a PBX (three reports to an exchange,
// twelve event types, four senders, call ids), the same for the same index, so that a
// database made in several runs holds what one run would have made.
#pragma once

#include <cstdint>
#include <string>

#include "history/history_store.h"

namespace morvane::bench {

// Twelve event names. A report's event is picked from them with equal odds, so each name is in
// about one report in twelve; the benches' Voicemail search relies on that share.
inline constexpr const char* kEvents[] = {"CallStart",  "Ring",      "Answer",    "CallEnd",
                                   "Transfer",   "Hold",      "Voicemail", "QueueJoin",
                                   "QueueLeave", "ExtStatus", "Heartbeat", "Alarm"};
// A report's sender address is one of these four, picked with equal odds.
inline constexpr const char* kSenders[] = {"192.0.2.10", "192.0.2.11", "192.0.2.12", "198.51.100.7"};
// Ten request names. An exchange's name is picked among them and also ends its request target.
inline constexpr const char* kRequests[] = {"Login",    "Heartbeat", "QueryCall", "DialOut",    "Hangup",
                                     "QueryExt", "SetDND",    "Transfer",  "QueryQueue", "Logout"};

// Writes the low 4 × digits bits of value as that many lowercase hex digits, zero-padded, most
// significant first. For example, Hex(255, 4) gives "00ff".
inline std::string Hex(std::uint64_t value, int digits) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(static_cast<std::size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i, value >>= 4)
        out[static_cast<std::size_t>(i)] = kDigits[value & 15];
    return out;
}

// Item `i` of the run: the same for the same i.
inline HistoryItem MakeItem(std::uint64_t i, std::int64_t timeUs) {
    // splitmix64: cheap to seed per item.
    std::uint64_t state = i * 0x9e3779b97f4a7c15ULL + 1;
    // Each call advances state and mixes it, so an item's fields depend only on i and on the order
    // of the calls. Adding, removing or moving a random() or pick() call changes the later fields
    // of every item, so databases made earlier would no longer match.
    const auto random = [&state] {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    };
    // Gives a value in [0, n) by modulo; n must not be zero.
    const auto pick = [&random](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    const WallClock::time_point time{std::chrono::microseconds(timeUs)};
    // callId and ext are drawn before the branch, so reports and exchanges both use the first two
    // draws. The benches draw again to find a rare call id.
    const std::string callId = Hex(random(), 16);
    const std::string ext = std::to_string(1000 + pick(400));
    // Every fourth index (3, 7, 11, …) is an exchange and the rest are reports. An index such as
    // count/2 - (count/2) % 4 is a multiple of 4, so it gives a report.
    if (i % 4 == 3) {
        ExchangeItem e;
        e.started = time;
        e.requestName = kRequests[pick(std::size(kRequests))];
        e.host = "192.0.2.10";
        e.port = 8088;
        e.https = true;
        const std::string body = "{\"extid\":\"" + ext + "\",\"callid\":\"" + callId + "\"}";
        e.request = "POST /api/v2.0.0/" + e.requestName + "?token=" + Hex(random(), 32) +
                    " HTTP/1.1\r\nHost: 192.0.2.10:8088\r\nContent-Type: application/json\r\n"
                    "Content-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
        const std::size_t roll = pick(1000);
        // roll is in 0..999: 0–9 gives 404 (1%), 10–14 gives 500 (0.5%), 15–34 gives 0, meaning no
        // answer (2%), and the rest give 200.
        e.statusCode = roll < 10 ? 404 : roll < 15 ? 500 : roll < 35 ? 0 : 200;
        e.statusText = e.statusCode == 200   ? "OK"
                       : e.statusCode == 404 ? "Not Found"
                       : e.statusCode == 500 ? "Internal Server Error"
                                             : "";
        e.failure = e.statusCode == 0 ? ExchangeFailure::NoAnswer : ExchangeFailure::None;
        e.outcome = e.statusCode == 0 ? "No answer within 10 seconds." : "Answered.";
        // With no answer the reply stays empty, so bytesReceived below is 0.
        if (e.statusCode != 0) {
            const std::string reply = "{\"status\":\"Success\",\"callid\":\"" + callId +
                                      "\",\"extid\":\"" + ext + "\",\"state\":\"idle\"}";
            e.reply = "HTTP/1.1 " + std::to_string(e.statusCode) + " " + e.statusText +
                      "\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(reply.size()) + "\r\n\r\n" + reply;
        }
        e.duration = std::chrono::microseconds(2000 + pick(20000));
        e.bytesSent = e.request.size();
        e.bytesReceived = e.reply.size();
        return e;
    }
    ReportItem r;
    r.received = time;
    r.senderAddress = kSenders[pick(std::size(kSenders))];
    r.senderPort = static_cast<std::uint16_t>(30000 + pick(30000));
    r.http = true;
    r.method = "POST";
    r.target = "/report";
    const std::string json = std::string("{\"event\":\"") + kEvents[pick(std::size(kEvents))] +
                             "\",\"callid\":\"" + callId + "\",\"extid\":\"" + ext +
                             "\",\"caller\":\"+3120" + std::to_string(1000000 + pick(8999999)) +
                             "\",\"trunk\":\"trunk" + std::to_string(pick(8)) +
                             "\",\"time\":\"2026-12-16 18:" + std::to_string(pick(60)) + ":" +
                             std::to_string(pick(60)) + "\"}";
    r.raw =
        "POST /report HTTP/1.1\r\nHost: 192.0.2.1:8260\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(json.size()) + "\r\n\r\n" + json;
    // About one report in 100 is not logged; it keeps no json and is answered 422.
    r.logged = pick(100) != 0;
    r.json = r.logged ? json : std::string();
    r.answeredStatus = r.logged ? 200 : 422;
    return r;
}

}  // namespace morvane::bench
