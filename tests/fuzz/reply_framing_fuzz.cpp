// Fuzzes the reply-completeness check: it must never crash or read outside the bytes it
// is given, and what it reports must be consistent with itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "api/reply_framing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A private, exactly sized copy so that any read past the end is caught.
    const std::vector<char> bytes(data, data + size);
    const std::string_view reply(bytes.data(), bytes.size());

    const morvane::ReplyFraming framing = morvane::ClassifyReply(reply);
    if (framing.state != morvane::ReplyState::Complete) {
        if (framing.length != 0)
            std::abort();
        return 0;
    }
    // A complete response lies within the bytes, starts an HTTP status line and is
    // complete on its own: what follows it does not change the verdict.
    if (framing.length == 0 || framing.length > reply.size())
        std::abort();
    if (reply.substr(0, 5) != "HTTP/")
        std::abort();
    const morvane::ReplyFraming alone = morvane::ClassifyReply(reply.substr(0, framing.length));
    if (alone.state != morvane::ReplyState::Complete || alone.length != framing.length) {
        std::abort();
    }
    // One byte short of it, the response is not complete yet.
    const auto shorter = morvane::ClassifyReply(reply.substr(0, framing.length - 1));
    if (shorter.state == morvane::ReplyState::Complete)
        std::abort();
    return 0;
}
