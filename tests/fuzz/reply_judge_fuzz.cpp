// Fuzzes the reply judge: the same bytes fed whole, one byte at a time and in pieces of
// varying size must be judged alike, both while the connection is open and after the
// server closes it; nothing may crash or read outside the bytes, and what the judge
// reports must agree with itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/reply_judge.h"

namespace {

using morvane::ReplyJudge;
using morvane::ReplyVerdict;

void Check(bool ok) {
    if (!ok)
        std::abort();
}

struct Seen {
    ReplyVerdict verdict;
    bool isHttp;
    std::string problem;
    bool overLimit;
    bool headerDone;
    std::optional<std::uint64_t> expected;
    bool chunked;
    std::uint64_t received;
    std::string body;

    bool operator==(const Seen&) const = default;
};

Seen Observe(const ReplyJudge& judge) {
    return {judge.Verdict(),   judge.IsHttp(),       judge.Problem(),
            judge.OverLimit(), judge.HeaderDone(),   judge.BodyExpected(),
            judge.Chunked(),   judge.BodyReceived(), judge.Body()};
}

// Piece sizes from a small generator seeded by the bytes themselves, so that a run can be
// repeated from its input alone.
std::size_t NextPiece(std::uint64_t& state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return 1 + static_cast<std::size_t>(state % 97);
}

void CheckConsistent(const Seen& seen, std::string_view bytes, bool closed) {
    const std::string_view prefix = "HTTP/";
    const bool startsHttp = bytes.substr(0, prefix.size()) == prefix;
    Check(seen.isHttp == startsHttp);
    if (seen.verdict == ReplyVerdict::NotHttp)
        Check(!startsHttp);
    if (!startsHttp) {
        // Too short to tell while it may still become "HTTP/"; not HTTP otherwise.
        const bool undecided =
            bytes.size() < prefix.size() && prefix.substr(0, bytes.size()) == bytes && !closed;
        Check(seen.verdict == (undecided ? ReplyVerdict::NeedMore : ReplyVerdict::NotHttp));
    }
    Check(seen.problem.empty() == (seen.verdict != ReplyVerdict::Bad));
    Check(!seen.overLimit || seen.verdict == ReplyVerdict::Bad);
    Check(seen.body.size() <= morvane::kMaxReplyBytes);
    Check(seen.body.size() == std::min<std::uint64_t>(seen.received, morvane::kMaxReplyBytes));
    Check(seen.received <= bytes.size());
    if (seen.expected)
        Check(seen.received <= *seen.expected);
    if (!seen.headerDone)
        Check(!seen.expected && !seen.chunked);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A private, exactly sized copy so that any read past the end is caught.
    const std::vector<char> copy(data, data + size);
    const std::string_view bytes(copy.data(), copy.size());

    std::uint64_t seed = 0x9E3779B97F4A7C15ULL ^ size;
    for (std::size_t i = 0; i < size && i < 16; ++i)
        seed = seed * 131 + data[i];
    if (seed == 0)
        seed = 1;

    std::optional<Seen> firstOpen;
    std::optional<Seen> firstClosed;
    for (int way = 0; way < 3; ++way) {
        ReplyJudge judge;
        if (way == 0) {
            judge.Feed(bytes);
        } else {
            std::uint64_t state = seed;
            for (std::size_t at = 0; at < bytes.size();) {
                const std::size_t piece = way == 1 ? 1 : NextPiece(state);
                judge.Feed(bytes.substr(at, piece));
                at += piece;
            }
        }
        const Seen open = Observe(judge);
        CheckConsistent(open, bytes, false);
        judge.Finish();
        const Seen closed = Observe(judge);
        CheckConsistent(closed, bytes, true);
        // The close settles everything but an HTTP response that was cut short.
        Check(closed.verdict != ReplyVerdict::NeedMore || closed.isHttp);
        // A final verdict stands whatever comes after it.
        if (open.verdict != ReplyVerdict::NeedMore)
            Check(closed == open);
        Check(judge.Feed("HTTP/1.1 200 OK\r\n\r\n") == closed.verdict);

        // The split may matter only where a limit on bytes held back applies (a chunk-size
        // line or trailer longer than the header limit).
        if (bytes.size() > morvane::kReplyHeaderLimit)
            continue;
        if (!firstOpen) {
            firstOpen = open;
            firstClosed = closed;
        } else {
            Check(open == *firstOpen);
            Check(closed == *firstClosed);
        }
    }
    return 0;
}
