// Judging whether a reply has fully arrived. A reply that starts like an HTTP response
// ("HTTP/") is parsed by Boost.Beast's response parser, fed piece by piece as the bytes
// come, and ends where its framing says: Content-Length, chunked transfer coding, or the
// server closing the connection. Anything else is not HTTP and ends when the server
// closes or falls silent (the caller decides that). No sockets here, so the judge can be
// tested and fuzzed on its own; the verdict never depends on how the bytes were split.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace morvane {

// The most bytes of a reply that are kept and shown.
inline constexpr std::size_t kMaxReplyBytes = 204800;

// The longest header section of a response that is read (status line to the empty line,
// both included), and the longest chunk-size line or trailer section.
inline constexpr std::size_t kReplyHeaderLimit = 16384;
// The most body bytes of one response that are read to its end; only the first
// kMaxReplyBytes of them are kept.
inline constexpr std::uint64_t kReplyBodyLimit = 8 * 1024 * 1024;
// The most interim (1xx) responses read before the final one; one more ends the reply.
inline constexpr int kMaxInterimResponses = 10;

enum class ReplyVerdict {
    NeedMore,  // an HTTP response that has not ended yet, or too few bytes to tell
    Complete,  // an HTTP response complete by its framing
    NotHttp,   // not an HTTP response: it ends when the server closes or falls silent
    Bad,       // starts like an HTTP response but breaks its rules (or our limits)
};

class ReplyJudge {
  public:
    ReplyJudge();
    ~ReplyJudge();
    ReplyJudge(const ReplyJudge&) = delete;
    ReplyJudge& operator=(const ReplyJudge&) = delete;

    // The next bytes of the reply, as they arrived. Bytes after a final verdict (Complete,
    // NotHttp, Bad) are ignored. Costs time in proportion to the bytes given.
    ReplyVerdict Feed(std::string_view bytes);
    // The server closed the connection: a response whose body runs until the close is
    // complete now; one still waiting for bytes stays NeedMore (it was cut short). A reply
    // too short to tell is not HTTP.
    ReplyVerdict Finish();

    ReplyVerdict Verdict() const;
    // The reply starts like an HTTP response (NeedMore, Complete or Bad).
    bool IsHttp() const;
    // For Bad: what was wrong, in a few words.
    const std::string& Problem() const;
    // For Bad: the response passed one of our limits (header section, body, chunk-size
    // line) rather than breaking HTTP's rules.
    bool OverLimit() const;
    // For Bad: more than kMaxInterimResponses interim responses came. Nothing after them
    // is worth waiting for: the reply ends here.
    bool TooManyInterim() const;

    // The final response (after any interim 1xx ones):
    bool HeaderDone() const;                            // its header section has been read
    int StatusCode() const;                             // its status code; 0 before HeaderDone
    std::string Reason() const;                         // its reason phrase, as sent
    std::optional<std::uint64_t> BodyExpected() const;  // its Content-Length, if it has one
    bool Chunked() const;                               // its body is chunked
    std::uint64_t BodyReceived() const;                 // body bytes decoded so far
    // The decoded body (chunk framing removed), its first kMaxReplyBytes bytes.
    const std::string& Body() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace morvane
