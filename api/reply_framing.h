// Deciding when a reply has fully arrived. A reply that is an HTTP response ends where
// its framing says (Content-Length, chunked transfer coding, or the server closing);
// anything else ends when the server closes or falls silent. Pure functions over the
// bytes received so far, so they can be tested and fuzzed without a socket.
#pragma once

#include <cstddef>
#include <string_view>

namespace morvane {

enum class ReplyState {
    // Not an HTTP response, or too short yet to tell: the reply ends when the server
    // closes the connection or sends nothing new for a while.
    Unframed,
    // An HTTP response whose framing says more bytes are still to come (this includes
    // a header section that has not ended yet).
    Incomplete,
    // An HTTP response whose body runs until the server closes the connection.
    UntilClose,
    // An HTTP response that is complete by its framing.
    Complete,
};

struct ReplyFraming {
    ReplyState state = ReplyState::Unframed;
    // For Complete: the number of leading bytes that make up the response (interim 1xx
    // responses included); never more than the bytes given. Zero otherwise.
    std::size_t length = 0;
};

// Classifies the bytes received so far. Never reads outside `bytes`. Header names and
// the "chunked" coding are matched without regard to case; lines may end in CR LF or
// LF alone. Framing that cannot be followed (a malformed Content-Length, a chunk-size
// line that is not hexadecimal, a chunk not followed by its line end) is Unframed.
ReplyFraming ClassifyReply(std::string_view bytes);

}  // namespace morvane
